// fwhost, the hosted machine on the command line: its verbs as functions
// over argument lists and output streams, so the tests run exactly what
// the program runs.
//
//   fwhost drivers [--images DIR] [--json]
//       load the three driver images, list their bindings, unload them and
//       check that the platform got everything back
//   fwhost setup [--vars FILE] [--ports N] [--script FILE] [--screen] [--json]
//                [--images DIR] [--driver FILE]...
//       a machine with the three drivers (and any further driver images)
//       loaded and connected over N network ports, and the setup screens
//       over it: interactive on a terminal, or driven by a script
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

// The directory the three driver images are built into.
std::string DefaultImageDirectory();

// The exit status: 0 done, 1 failed, 2 usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fwhost
