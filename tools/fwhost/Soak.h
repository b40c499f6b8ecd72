// fwhost soak: a booted machine's LUN written and read at random for a
// long while through the pass-thru interface, every block written stamped
// and checked when read back, optionally through fwhost's fault injector.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

// args[0] is the verb. The exit status: 0 every block right, every failure
// recovered and the pool back where it was; 1 otherwise (one line on err
// per problem, naming the EFI status); 2 a usage error.
int Soak(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fwhost
