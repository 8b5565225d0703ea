// core/core.h: the whole of what the core offers the layers above, for files that use most of it.
// New code includes the focused headers it needs instead.
#pragma once

#include "core/bytes.h"
#include "core/capability.h"
#include "core/exports.h"
#include "core/handles.h"
#include "core/hooks.h"
#include "core/memory.h"
#include "core/records.h"
