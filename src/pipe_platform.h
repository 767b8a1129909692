// The one place that decides the platform: Windows has the pipe calls natively,
// everything else gets our POSIX stand-in with the same names and meanings.
// It brings the relay's facts too, so that the relay needs no other header.
#pragma once

#include "relay_facts.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "win32_pipe.h"
#endif
