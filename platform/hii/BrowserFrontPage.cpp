// The front page: every setup form set registered now, the ones that belong
// to a network port grouped under that port's MAC (and VLAN), as a firmware
// device manager lists them. Several ports register form sets with the same
// title; the heading is what tells them apart.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/hii/Browser.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"
#include "uefi/DevicePath.h"

namespace hosted {
namespace {

constexpr EFI_GUID kPlatformSetupClass = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
constexpr std::size_t kTopRow = 3;
constexpr std::size_t kEntryWidth = 54;

std::u16string Trim(const std::u16string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && s[e - 1] == u' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::u16string PortOfDevicePath(const std::vector<UINT8>& path, std::vector<UINT8>* key) {
  const UINT8* mac = nullptr;
  std::size_t macSize = 0;
  UINT16 vlan = 0;
  // DevicePathOf handed over a path whose nodes were walked to its end.
  for (std::size_t at = 0; at + 4 <= path.size();) {
    const UINT8 type = path[at], subType = path[at + 1];
    const std::size_t length = ReadLe16(&path[at + 2]);
    if (length < 4 || length > path.size() - at || type == 0x7F) break;
    if (type == MESSAGING_DEVICE_PATH && subType == MSG_MAC_ADDR_DP && length >= sizeof(MAC_ADDR_DEVICE_PATH)) {
      mac = &path[at + 4];
      // Ethernet (IfType 0 or 1) has six bytes; other link types show all
      // bytes up to the last that is not zero.
      const UINT8 ifType = path[at + 4 + sizeof(EFI_MAC_ADDRESS)];
      macSize = 6;
      if (ifType > 1) {
        macSize = sizeof(EFI_MAC_ADDRESS);
        while (macSize > 6 && mac[macSize - 1] == 0) --macSize;
      }
    } else if (type == MESSAGING_DEVICE_PATH && subType == MSG_VLAN_DP && length >= sizeof(VLAN_DEVICE_PATH)) {
      vlan = ReadLe16(&path[at + 4]);
    }
    at += length;
  }
  if (key != nullptr) key->clear();
  if (mac == nullptr) return u"";
  std::string text = "MAC:";
  for (std::size_t i = 0; i < macSize; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", mac[i]);
    text += pair;
  }
  if (vlan != 0) text += " VLAN " + std::to_string(vlan);
  if (key != nullptr) {
    key->assign(mac, mac + macSize);
    key->push_back(UINT8(vlan >> 8));
    key->push_back(UINT8(vlan));
  }
  return Widen(text);
}

EFI_STATUS FormBrowser::RunSetup() {
  if (status_ != EFI_SUCCESS) return status_;
  ended_ = false;
  resetRequired_ = false;
  std::size_t at = 0;   // the highlighted entry
  std::size_t top = 0;  // the first line shown
  for (;;) {
    // The setup pages registered now: a driver may have come or gone.
    struct Entry {
      EFI_HII_HANDLE handle;
      std::u16string title;
      std::u16string help;
      std::u16string port;
      std::vector<UINT8> portKey;
    };
    std::vector<Entry> entries;
    EFI_HII_DATABASE_PROTOCOL* db = platform_.hii()->Database();
    UINTN size = 0;
    EFI_HII_HANDLE probe = nullptr;
    std::vector<EFI_HII_HANDLE> handles;
    if (db->ListPackageLists(db, 0x02, nullptr, &size, &probe) == EFI_BUFFER_TOO_SMALL) {
      handles.resize(size / sizeof(EFI_HII_HANDLE));
      if (EFI_ERROR(db->ListPackageLists(db, 0x02, nullptr, &size, handles.data()))) handles.clear();
    }
    for (EFI_HII_HANDLE h : handles) {
      Session s;
      s.hii = h;
      if (!Load(s, nullptr)) {
        entries.push_back({h, u"(a form set that cannot be shown)", Widen(lastError_), u"", {}});
        continue;
      }
      bool setup = s.set.classGuids.empty();
      for (const EFI_GUID& g : s.set.classGuids) setup = setup || std::memcmp(&g, &kPlatformSetupClass, sizeof g) == 0;
      if (!setup) continue;
      Entry e{h, String(s, s.set.title), String(s, s.set.help), u"", {}};
      e.port = PortOfDevicePath(s.devicePath, &e.portKey);
      entries.push_back(std::move(e));
    }
    // Form sets of no port first, then each port's, ports in MAC and VLAN
    // order (a VLAN device under its parent port), each in registration order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.port.empty() != b.port.empty()) return a.port.empty();
      return a.portKey < b.portKey;
    });

    // The lines of the page: a heading before each port's first entry.
    struct Line {
      std::u16string text;
      std::size_t entry;  // SIZE_MAX for a heading
    };
    std::vector<Line> lines;
    std::vector<std::size_t> lineOf(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (!e.port.empty() && (i == 0 || entries[i - 1].port != e.port)) lines.push_back({e.port, SIZE_MAX});
      lineOf[i] = lines.size();
      lines.push_back({std::u16string(e.port.empty() ? u"" : u"  ") + u"\u25BA " + e.title, i});
    }

    view_ = BrowserView{};
    view_.page = BrowserView::Page::FrontPage;
    if (at >= entries.size()) at = entries.empty() ? 0 : entries.size() - 1;
    DrawFrame(u"Setup", u"Device Manager", false);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
    UINTN columns = 80, rows = 25;
    (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
    const std::size_t area = rows > kTopRow + 3 ? rows - kTopRow - 3 : 0;
    if (!entries.empty()) {
      const std::size_t lit = lineOf[at];
      // Scrolling up shows the heading of the highlighted entry's port too.
      const std::size_t wanted = lit > 0 && lines[lit - 1].entry == SIZE_MAX ? lit - 1 : lit;
      if (wanted < top) top = wanted;
      if (area != 0 && lit >= top + area) top = lit - area + 1;
    }
    if (top >= lines.size()) top = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (l.entry == SIZE_MAX)
        view_.rows.push_back(BrowserRow{l.text, EFI_IFR_SUBTITLE_OP, 0, false, false, u""});
      else
        view_.rows.push_back(BrowserRow{Trim(entries[l.entry].title), 0, 0, true, false, entries[l.entry].port});
      if (i < top || i >= top + area) continue;
      const UINTN attribute = l.entry == SIZE_MAX ? EFI_WHITE : (l.entry == at ? 0x70 : EFI_LIGHTGRAY);
      Put(1, kTopRow + i - top, l.text, kEntryWidth, attribute);
    }
    if (entries.empty()) Put(1, kTopRow, u"No setup pages are registered.", kEntryWidth, EFI_LIGHTGRAY);
    view_.highlight = entries.empty() ? 0 : lineOf[at];
    if (!entries.empty()) DrawHelp(entries[at].help);
    EFI_INPUT_KEY key{};
    if (!NextKey(key)) return EFI_SUCCESS;
    if (key.ScanCode == SCAN_UP && !entries.empty()) at = at == 0 ? entries.size() - 1 : at - 1;
    if (key.ScanCode == SCAN_DOWN && !entries.empty()) at = (at + 1) % entries.size();
    if (key.ScanCode == SCAN_ESC) return EFI_SUCCESS;
    if ((key.UnicodeChar == CHAR_CARRIAGE_RETURN || key.UnicodeChar == u' ') && !entries.empty()) {
      EFI_HII_HANDLE h = entries[at].handle;
      EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
      waitingInSetup_ = true;
      (void)SendForm(&h, 1, nullptr, 0, &request);
      waitingInSetup_ = false;
      if (ended_) return EFI_SUCCESS;
    }
  }
}

}  // namespace hosted
