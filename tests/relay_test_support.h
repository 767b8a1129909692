// What the end-to-end tests share: the relay's path, its expected output and
// a byte comparison that says where two long outputs part.
#pragma once

#include "child_process.h"

#include <gtest/gtest.h>

#include <string>

// The relay under test: the one built beside the tests, unless
// use_relay_program() named another, relative to the tests' folder.
std::string relay_program();
void use_relay_program(const std::string &relative_path);

// The whole output of a run whose client wrote `relayed` and closed.
inline std::string full_run_output(const std::string &relayed)
{
    return as_console_text("pipe handle ok\nclient connected\n" + relayed + "shutting down\n");
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// A client writes `text` and closes; the relay must print it whole and exit 0.
::testing::AssertionResult serves_a_client(ChildProcess &relay, const std::string &text);

// Waits until the started relay's pipe exists.
::testing::AssertionResult relay_is_listening(ChildProcess &relay);
