// Where a test finds this checkout's files and the build's programs.
//
// The two folders are compiled into test_paths.cpp alone, not into every
// test, so that a test's object does not depend on the folder the checkout
// sits in and a clone elsewhere is served from the compiler cache.
//
// A test that starts the built program names it through Built() with the
// text "/ordalis" written in the call: the build looks for that call and
// makes the test depend on the program.
#pragma once

namespace testpaths {

// The checkout's folder followed by below ("/tests/x.py"). The text lives as
// long as the test program, so it can go straight into an argv.
const char* Source(const char* below = "");

// The build folder followed by below ("/ordalis").
const char* Built(const char* below = "");

} // namespace testpaths
