/*
 * Replaces the process with the wrapper running the same command line; an inherited environment
 * variable marks the second pass and stops a loop.
 */
#include "rerun_wrapped.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace crvn::host::test {

void rerunWrapped(int argc, char** argv) {
    if (std::getenv("CRVN_TEST_WRAPPED"))
        return;
    setenv("CRVN_TEST_WRAPPED", "1", 1);
    const std::string wrapper = CRVN_TEST_WRAPPER;
    std::vector<char*> args;
    args.push_back(const_cast<char*>(wrapper.c_str()));
    // The dashes keep dbus-run-session from taking test flags such as --gtest_filter as its own.
    const bool dbus = wrapper.find("dbus-run-session") != std::string::npos;
    static char dashes[] = "--";
    if (dbus)
        args.push_back(dashes);
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(wrapper.c_str(), args.data());
    std::perror("exec test wrapper");
    std::exit(1);
}

}  // namespace crvn::host::test
