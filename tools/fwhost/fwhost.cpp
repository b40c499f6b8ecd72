// The hosted machine on the command line; see Fwhost.h.
#include <iostream>

#include "platform/core/ImageFaultReport.h"
#include "tools/fwhost/Fwhost.h"
#include "tools/fwhost/IscsiBoot.h"

int main(int argc, char** argv) {
  hosted::ReportFaultsInImages();
  fwhost::EndProcessAtHandOver();
  std::vector<std::string> args(argv + 1, argv + argc);
  return fwhost::Main(args, std::cout, std::cerr);
}
