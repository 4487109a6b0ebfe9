#pragma once

namespace crvn::host::test {

// Starts this test binary again under its wrapper (its own X server or
// session bus) unless it already runs under it. Returns only when it does.
void rerunWrapped(int argc, char** argv);

}  // namespace crvn::host::test
