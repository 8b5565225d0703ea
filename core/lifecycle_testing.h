// core/lifecycle_testing.h: test hooks of start-up and shut-down.
#pragma once

int runUnloadNotification() noexcept; // what the unload hook does
