// What the end-to-end tests share: the relay's path, its expected output and
// a byte comparison that says where two long outputs part.
#pragma once

#include "child_process.h"

#include <gtest/gtest.h>

#include <string>

inline std::string relay_program()
{
    return sibling_program(RELAY_FILE_NAME);
}

// The whole output of a run whose client wrote `relayed` and closed.
inline std::string full_run_output(const std::string &relayed)
{
    return as_console_text("pipe handle ok\nclient connected\n" + relayed + "shutting down\n");
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// Starts the relay and waits until its pipe exists.
::testing::AssertionResult relay_is_listening(ChildProcess &relay);
