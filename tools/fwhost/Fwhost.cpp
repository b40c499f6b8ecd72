/*
 * Takes the command line apart by verb and runs it, with the exit status as the result: 0 for
 * success, 1 for a failed run, 2 for a usage error. Main answers help itself and hands everything
 * else to Verb, through WithJsonReport when JSON is asked for; Verb picks the verb's function and
 * turns exceptions into status 1. Two verbs are carried out here, Drivers and Setup. Both work on
 * a hosted platform, load driver images into it, unload them and compare the platform's account
 * before and after. Results go to out and complaints to err, so the two streams must not be mixed.
 */
#include "tools/fwhost/Fwhost.h"

#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Platform.h"
#include "platform/console/Console.h"
#include "platform/core/HandleDatabase.h"
#include "platform/core/ImageDirectory.h"
#include "platform/core/Images.h"
#include "platform/core/Pool.h"
#include "platform/hii/Browser.h"
#include "platform/hii/BrowserScript.h"
#include "platform/hii/BrowserText.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/Tcp4Service.h"
#include "tools/DriverRun.h"
#include "tools/fwhost/Bench.h"
#include "tools/fwhost/IscsiBoot.h"
#include "tools/fwhost/JsonReport.h"
#include "tools/fwhost/FwhostIp4.h"
#include "tools/fwhost/Soak.h"
#include "tools/fwhost/Terminal.h"
#include "tools/fwhost/VerbCommandLine.h"

namespace fwhost {
namespace {

const char kHelp[] =
    "usage: fwhost VERB [OPTIONS]\n"
    "\n"
    "A hosted UEFI machine on Linux that runs the driver images.\n"
    "\n"
    "verbs:\n"
    "  drivers   load the three driver images, list their bindings, unload them\n"
    "            and check that the platform got everything back\n"
    "  setup     the setup screens of a machine with the drivers loaded over\n"
    "            network ports, interactive or driven by a script\n"
    "  ip4       the IPv4 configuration Ip4NicConfig gives one port\n"
    "  iscsi-boot  boot a machine with one port from an iSCSI target and show\n"
    "            what the firmware and the operating system would see\n"
    "  bench     queue-depth-1 sequential reads or writes through the pass-thru\n"
    "            interface of a booted machine: MB/s, IOPS, the pool's high-water mark\n"
    "  soak      random reads and writes of a booted machine's LUN for a long while,\n"
    "            every block stamped and checked, optionally through a fault injector\n"
    "\n"
    "'fwhost VERB --help' describes a verb's options.\n";

const char kDriversUsage[] = "usage: fwhost drivers [--images DIR] [--json]";

const char kDriversDescription[] =
    "Loads and starts IscsiInitiator, Ip4NicConfig and VlanConfigUi, lists the\n"
    "driver bindings they installed, unloads them and compares the platform's\n"
    "account (pool blocks, handles, protocols, opens, events) before and after.";

const char kDriversFooter[] = "Exit status: 0 when everything came back, 1 otherwise, 2 for a usage error.";

const char kSetupUsage[] =
    "usage: fwhost setup [--vars FILE] [--ports N] [--script FILE] [--screen] [--json]\n"
    "                    [--images DIR] [--driver FILE]...";

const char kSetupDescription[] =
    "Starts a hosted machine with N network ports, loads the three driver images\n"
    "(and each --driver image), connects them and shows the setup screens.";

const char kSetupFooter[] =
    "Keys: Up/Down move, Enter selects, Esc goes back, F9 loads defaults,\n"
    "F10 saves, Ctrl-C quits.\n"
    "\n"
    "Script lines (# starts a comment; texts may be quoted):\n"
    "  select PROMPT          move to the item and press Enter\n"
    "  highlight PROMPT       only move to it\n"
    "  set PROMPT = VALUE     type a text or number, pick an option, set a checkbox\n"
    "  type TEXT              type the characters\n"
    "  press KEY [COUNT]      Enter Esc Up Down Left Right Backspace Tab Space\n"
    "                         Home End F9 F10, or one character\n"
    "  expect TEXT            fail, showing the screen, unless TEXT is on it\n"
    "  expect-not TEXT        fail if it is\n"
    "Prompts are compared without leading and trailing spaces; \"PROMPT #2\" is\n"
    "the second of several items with the same prompt.\n"
    "\n"
    "The front page lists each port's entries under a heading with the port's\n"
    "MAC, and its VLAN ID for a VLAN device (\"MAC:00:11:22:AA:BB:CC VLAN 100\");\n"
    "port N's MAC is 00:11:22:AA:BB:CC plus N. Ports show entries of the same\n"
    "title: a script names one with its heading in parentheses,\n"
    "  select \"IPv4 Network Configuration (MAC:00:11:22:AA:BB:CD)\"\n"
    "or by its place among the entries of that title, the first port's first:\n"
    "  select \"IPv4 Network Configuration #2\"\n"
    "\n"
    "Exit status: 0 done, 1 a failed line, driver or clean-up, 2 a usage error.";

// "0x800000000000000E" in a message becomes "EFI_NOT_FOUND".
std::string NameStatuses(std::string text) {
  // Walks the text from one "0x" to the next. In "start: 0x800000000000000E" the prefix is at 7
  // and the digits end at 25, so 18 characters give way to the name. The search goes on two
  // characters after the start of the last hit, which also steps past a "0x" with no digits behind
  // it.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + 2) continue;
    const EFI_STATUS status = std::stoull(text.substr(at + 2, end - at - 2), nullptr, 16);
    const std::string name = hosted::StatusText(status);
    // rfind with position 0 tests only the beginning. A text that starts with "status " is taken
    // as no real name, and the number stays as it was.
    if (name.rfind("status ", 0) == 0) continue;
    text.replace(at, end - at, name);
  }
  return text;
}

std::vector<std::string> ScreenRows(hosted::Platform& platform) {
  std::vector<std::string> rows;
  hosted::Console& console = platform.console();
  // Read row by row from the console's current contents, so the result is the screen at the moment
  // of the call.
  for (UINTN r = 0; r < console.Rows(); ++r) rows.push_back(hosted::Narrow(console.RowText(r)));
  return rows;
}

int Drivers(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string images = DefaultImageDirectory();
  bool json = false;
  VerbCommandLine line("drivers", kDriversUsage, kDriversDescription, kDriversFooter, 17);
  AddImagesOption(line, images);
  line.AddFlag("--json", json, "the result as one JSON object");
  // A status of 0 or more means Parse has settled the run and the verb ends with it; a negative
  // one means the options are read and the work can start. Setup relies on the same rule.
  if (const int status = line.Parse(args, out, err); status >= 0) return status;

  hosted::PlatformOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Platform platform(options);
  std::ostringstream text;
  // With --json the readable listing goes into a string that is then dropped, so that out carries
  // nothing but the JSON object.
  tools::DriverRunResult result = tools::RunDrivers(platform, images, json ? text : out);
  // Errors go to err in both modes; with --json they are also listed in the object.
  for (const std::string& e : result.errors) err << "fwhost drivers: " << NameStatuses(e) << "\n";
  if (json) {
    // ordered_json keeps the keys in the order they are added here, where plain json would sort
    // them.
    nlohmann::ordered_json j = {{"ok", result.ok()}, {"bindings", nlohmann::ordered_json::array()}};
    for (const tools::BindingRow& b : result.bindings) {
      j["bindings"].push_back({{"handle", b.handleSerial},
                               {"image", b.imageFile},
                               {"version", b.version},
                               {"onImageHandle", b.onImageHandle},
                               {"protocols", b.protocolsOnHandle}});
    }
    j["images"] = nlohmann::ordered_json::array();
    for (const tools::ImageRow& m : result.images) {
      nlohmann::ordered_json sections = nlohmann::ordered_json::array();
      for (const hosted::PeSection& s : m.sections) {
        sections.push_back({{"name", s.name}, {"rva", s.rva}, {"size", s.memorySize}, {"protection", s.Protection()}});
      }
      j["images"].push_back({{"file", m.file},
                             {"format", m.pe ? "PE32+" : "ELF"},
                             {"machine", m.machine},
                             {"subsystem", m.subsystem},
                             {"size", m.size},
                             {"entry", m.entryOffset},
                             {"sections", sections}});
    }
    j["errors"] = nlohmann::ordered_json::array();
    for (const std::string& e : result.errors) j["errors"].push_back(NameStatuses(e));
    j["accountBefore"] = hosted::Describe(result.before);
    j["accountAfter"] = hosted::Describe(result.after);
    WriteJson(out, j);
  }
  return result.ok() ? 0 : 1;
}

// The initial values are what holds when an option is not given. An empty vars keeps the variables
// in memory, and an empty script means the keyboard drives the screens.
struct SetupOptions {
  std::string vars;
  unsigned ports = 1;
  std::string script;
  bool screen = false;
  bool json = false;
  std::string images = DefaultImageDirectory();
  std::vector<std::string> drivers;
};

// Checks the files it was given, builds the machine, loads and connects the drivers, runs the
// screens, then takes everything down in reverse and compares accounts. Once the ports stand, a
// failure only sets status and skips the later steps; the take-down still runs, so even a failed
// session is checked for leftovers.
int Setup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  SetupOptions o;
  VerbCommandLine line("setup", kSetupUsage, kSetupDescription, kSetupFooter, 18);
  line.AddValue("--vars", "FILE",
                "keep the non-volatile variables in FILE (read at start,\n"
                "written as they change); without it they live in memory",
                o.vars);
  line.AddChecked("--ports", "N", "network ports, 0 to 16 (default 1)", [&o](const std::string& v) -> std::string {
    // The order of the tests matters: stoul sees only one or two digits, so it can neither throw
    // nor overflow. "16" passes, "17" fails on its value and "016" on its length.
    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) > 16) {
      return "--ports wants a number from 0 to 16, not '" + v + "'";
    }
    o.ports = unsigned(std::stoul(v));
    return "";
  });
  line.AddValue("--script", "FILE", "drive the screens from FILE instead of the keyboard", o.script);
  line.AddFlag("--screen", o.screen, "print the last screen as text when done");
  line.AddFlag("--json", o.json, "the result as one JSON object (with the last screen)");
  AddImagesOption(line, o.images);
  line.AddValues("--driver", "FILE", "a further driver image to load (may be repeated)", o.drivers);
  if (const int status = line.Parse(args, out, err); status >= 0) return status;

  // Settings saved into a store that cannot be written would be lost at
  // the end: find that out before the machine starts.
  if (!o.vars.empty()) {
    // Noted before the open, since mode "ab" creates a missing file. Append mode leaves an
    // existing store's contents alone, and a file that only this probe created is removed again.
    const bool existed = access(o.vars.c_str(), F_OK) == 0;
    std::FILE* f = std::fopen(o.vars.c_str(), "ab");
    if (f == nullptr) {
      err << "fwhost setup: --vars " << o.vars << ": cannot write there (" << std::strerror(errno) << ")\n";
      return 2;
    }
    std::fclose(f);
    if (!existed) std::remove(o.vars.c_str());
  }

  std::vector<std::string> lines;
  if (!o.script.empty()) {
    std::ifstream in(o.script, std::ios::binary);
    if (!in) {
      err << "fwhost setup: cannot read the script " << o.script << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // Parsed before the machine is built, so a faulty script ends as a usage error with no driver
    // loaded.
    if (!hosted::BrowserScript::Parse(text.str(), o.script, lines, error)) {
      err << "fwhost setup: " << error << "\n";
      return 2;
    }
  }

  hosted::PlatformOptions options;
  options.hii = true;
  options.variableStoreFile = o.vars;
  // A script runs on the virtual clock: the drivers' timers fire at once.
  options.clock = o.script.empty() ? hosted::ClockMode::Real : hosted::ClockMode::Virtual;
  hosted::Platform platform(options);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // The account before the machine's ports exist: what the session leaves
  // on a port (a VLAN device, say) goes with the port, so after the drivers
  // are unloaded and the ports taken down everything must be back.
  const hosted::PlatformAccount before = platform.TakeAccount();
  // Declared after platform and before tcp4: on the early returns below, locals are destroyed in
  // reverse, so the services go first, then the ports, then the platform.
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports;
  // Each port carries a TCP4 service as a firmware network stack gives it,
  // so the iSCSI driver claims the port and lists it in its form.
  std::vector<std::unique_ptr<hosted::Tcp4Service>> tcp4;
  for (unsigned i = 0; i < o.ports; ++i) {
    hosted::NetworkPortOptions p;
    // Only the last byte differs between ports. With at most 16 of them it runs from 0xCC to 0xDB
    // and cannot wrap.
    p.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, UINT8(0xCC + i)};
    p.pciDevice = UINT8(i);
    // A VLAN added in the form gets the services of a firmware network
    // stack too, so the iSCSI and IPv4 drivers take it as a port.
    p.vlanServices = hosted::VlanServiceOptions{};
    ports.push_back(std::make_unique<hosted::NetworkPort>(platform, p));
    if (EFI_ERROR(ports.back()->Status())) {
      err << "fwhost setup: network port " << i << ": " << hosted::StatusText(ports.back()->Status()) << "\n";
      return 1;
    }
    tcp4.push_back(std::make_unique<hosted::Tcp4Service>(platform, ports.back()->Handle()));
    if (EFI_ERROR(tcp4.back()->Status())) {
      err << "fwhost setup: TCP4 on network port " << i << ": " << hosted::StatusText(tcp4.back()->Status()) << "\n";
      return 1;
    }
  }
  // Made after the first account was taken, so it has to be gone again before the second one.
  auto browser = std::make_unique<hosted::FormBrowser>(platform);

  int status = 0;
  std::vector<EFI_HANDLE> images;
  std::vector<std::string> files;
  // The standard images come first, then the --driver files in the order given; they are started
  // in that order.
  for (const std::string& name : tools::kDriverImages) files.push_back(hosted::DriverImageFile(o.images, name));
  files.insert(files.end(), o.drivers.begin(), o.drivers.end());
  for (const std::string& file : files) {
    EFI_HANDLE image = nullptr;
    EFI_STATUS s = platform.images().LoadImageFromFile(file, &image);
    if (EFI_ERROR(s)) {
      err << "fwhost setup: load " << file << ": " << hosted::StatusText(s)
          << (platform.images().LastError().empty() ? "" : " (" + platform.images().LastError() + ")") << "\n";
      // A break and not a return: the images already started must still be unloaded below, and the
      // account compared.
      status = 1;
      break;
    }
    s = bs->StartImage(image, nullptr, nullptr);
    if (EFI_ERROR(s)) {
      err << "fwhost setup: start " << file << ": " << hosted::StatusText(s) << "\n";
      status = 1;
      break;
    }
    // Reached only after a successful start, so the unload loop below deals with started images
    // alone.
    images.push_back(image);
  }

  std::unique_ptr<hosted::BrowserScript> script;
  std::unique_ptr<TerminalKeys> terminal;
  if (status == 0) {
    // Connect every controller, as a boot manager does before setup.
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (!EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
      // The handles are copied and the buffer freed before anything is connected. Connecting can
      // install new handles; those are not in this list, but TRUE makes each connect recursive, so
      // child controllers are covered.
      std::vector<EFI_HANDLE> all(handles, handles + count);
      (void)bs->FreePool(handles);
      // The result is ignored on purpose: many handles, such as those of images, have no driver to
      // manage them, and failing to connect them is normal.
      for (EFI_HANDLE h : all) (void)bs->ConnectController(h, nullptr, nullptr, TRUE);
    }
    if (!o.script.empty()) {
      script = std::make_unique<hosted::BrowserScript>(platform, *browser, lines, o.script);
      // The callback holds a reference to the script pointer, not the object. It must therefore be
      // taken off the browser before script is released.
      browser->SetInputEnded([&script] { return script->Ended(); });
    } else {
      terminal = std::make_unique<TerminalKeys>(platform);
      if (!terminal->Ready()) {
        err << "fwhost setup: standard input and output are not a terminal; give --script FILE\n";
        // Status 2 keeps RunSetup from being called without any input, while the drivers are still
        // unloaded as usual.
        status = 2;
      } else {
        browser->SetInputEnded([&terminal] { return terminal->Ended(); });
      }
    }
  }
  if (status == 0) {
    EFI_STATUS s = browser->RunSetup();
    if (EFI_ERROR(s)) {
      err << "fwhost setup: the setup screens: " << hosted::StatusText(s) << "\n";
      status = 1;
    }
  }
  terminal.reset();
  // Detaches either callback while the variables it refers to are still in scope, and before
  // script is reset.
  browser->SetInputEnded(nullptr);
  // The script's outcome is read while the object still exists; the JSON part at the end needs it
  // after the reset.
  const bool scriptFailed = script && script->Failed();
  if (scriptFailed) {
    err << "fwhost setup: " << script->Failure();
    status = 1;
  }
  // Taken before the drivers are unloaded, so it shows where the session ended and not what the
  // take-down may leave on the console.
  const std::vector<std::string> screen = ScreenRows(platform);
  const std::size_t linesRun = script ? script->LinesRun() : 0;
  script.reset();

  // The image started last is unloaded first, so an image that builds on an earlier one goes
  // before it.
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    // Asked before the unload, because the handle no longer stands for an image afterwards and the
    // error message needs the name.
    const std::string file = platform.images().FileOf(*it);
    EFI_STATUS s = bs->UnloadImage(*it);
    if (EFI_ERROR(s)) {
      err << "fwhost setup: unload " << file << ": " << hosted::StatusText(s) << "\n";
      status = 1;
    }
  }
  // Read before the browser is destroyed, for the JSON object.
  const bool resetRequired = browser->ResetRequired();
  browser.reset();
  // The services go before the ports, since each was created on its port's handle. Both must be
  // gone before the account is taken, or they would count as leftovers.
  tcp4.clear();
  ports.clear();
  const hosted::PlatformAccount after = platform.TakeAccount();
  const bool clean = after == before;
  if (!clean) {
    err << "fwhost setup: not everything came back: " << hosted::Describe(after)
        << " (before: " << hosted::Describe(before) << ")\n";
    // An earlier failure keeps its own status: a run without a terminal still ends with 2 even if
    // something was left behind.
    if (status == 0) status = 1;
  }
  if (o.screen && !o.json)
    for (const std::string& row : screen) out << row << "\n";
  if (o.json) {
    nlohmann::ordered_json j = {{"ok", status == 0}, {"ports", o.ports}};
    // Present only when a script was given, so a reader of the object must not count on the key.
    if (!o.script.empty()) j["script"] = {{"file", o.script}, {"linesRun", linesRun}, {"passed", !scriptFailed}};
    j["resetRequired"] = resetRequired;
    j["accountClean"] = clean;
    j["screen"] = screen;
    WriteJson(out, j);
  }
  return status;
}

}  // namespace

int Verb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string DefaultImageDirectory() {
  const char* directory = std::getenv("DRIVER_IMAGE_DIR");
  // An unset variable and an empty one both fall back to HOST_IMAGE_DIR, which is fixed when the
  // program is built.
  return directory != nullptr && *directory != '\0' ? directory : HOST_IMAGE_DIR;
}

// Without arguments the help is a complaint: it goes to err with status 2. Asked for, it is the
// result and goes to out with status 0. After these two checks args[0] is known to exist, which
// Verb depends on.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kHelp;
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    out << kHelp;
    return 0;
  }
  // "--json=true" is --json too, and "--json=maybe" a usage error that
  // goes out as the JSON object all the same.
  auto asksForJson = [](const std::string& a) { return a == "--json" || a.rfind("--json=", 0) == 0; };
  // A help request anywhere among the arguments wins over --json, so the help text goes out plain
  // and not through the JSON report.
  const bool json = std::any_of(args.begin(), args.end(), asksForJson) &&
                    std::find(args.begin(), args.end(), "--help") == args.end() &&
                    std::find(args.begin(), args.end(), "-h") == args.end();
  if (json) {
    // The verb writes to the two streams it is handed here, not to Main's own, which leaves
    // WithJsonReport in charge of what reaches out and err.
    return WithJsonReport(args[0], [&](std::ostream& o, std::ostream& e) { return Verb(args, o, e); }, out, err);
  }
  return Verb(args, out, err);
}

// Needs at least one argument. An exception derived from std::exception, from whichever verb, ends
// here as a message and status 1; the verb's locals have been destroyed by then, including its
// platform.
int Verb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args[0] == "drivers") return Drivers(args, out, err);
    if (args[0] == "setup") return Setup(args, out, err);
    if (args[0] == "ip4") return Ip4(args, DefaultImageDirectory(), out, err);
    if (args[0] == "iscsi-boot") return IscsiBoot(args, out, err);
    if (args[0] == "bench") return Bench(args, out, err);
    if (args[0] == "soak") return Soak(args, out, err);
  } catch (const std::exception& e) {
    err << "fwhost " << args[0] << ": " << e.what() << "\n";
    return 1;
  }
  err << "fwhost: unknown verb '" << args[0] << "' (see fwhost --help)\n";
  return 2;
}

}  // namespace fwhost
