// core/exports.h: export plumbing: the exception net and the one place a handle becomes a record.
#pragma once

#include "core/records.h"

#include <new>

template <class F> int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_ERROR;
    }
}

template <class F> int withContext(int handle, int badArgStatus, F&& f) noexcept {
    ContextRecord* ctx = nullptr;
    RecordUse use;
    if (int status = useContext(handle, badArgStatus, use, &ctx); status < 0) return status;
    return guarded([&] { return f(ctx); });
}
