/*
 * Lists the fisheye layout, dual lens and ROI streaming settings on top of the CXMLObjct parameter
 * tables. The fisheye group bypasses its table when listing: it loads the file as text, scans the
 * current mount and mode, collects the presets of the matching layout section and builds the
 * report by hand. The dual lens group lets the base class list first, reads mount and view back
 * from that listing, and swaps a placeholder in it for the matching preset flags. ROI streaming
 * adds only a table.
 */
#include "lens.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbgtrace.h"
#include "fileutil.h"

// --------------------------------------------------------------- FELayout

const std::string CFELayout::m_strXMLName = "fe2.xml";

// The group reads its file as text; these paths are never addressed.
const _tagXMLPARAMSTABLE CFELayout::m_gXMLParmasTable[] = {
    {"FELayout/Mount", "/root/fe/@mount", nullptr},
    {"FELayout/Mode", "/root/fe/@mode", nullptr},
    {"FELayout/Preset/Count", "/root/fe/preset_count", nullptr},
    {"FELayout/Preset/P0/ID", "/root/fe/preset[@index='0']/@index", nullptr},
    {"FELayout/Preset/P0/Name", "/root/fe/preset[@index='0']/@name", nullptr},
    {"FELayout/Preset/P1/ID", "/root/fe/preset[@index='1']/@index", nullptr},
    {"FELayout/Preset/P1/Name", "/root/fe/preset[@index='1']/@name", nullptr},
    {"FELayout/Preset/P2/ID", "/root/fe/preset[@index='2']/@index", nullptr},
    {"FELayout/Preset/P2/Name", "/root/fe/preset[@index='2']/@name", nullptr},
    {"FELayout/Preset/P3/ID", "/root/fe/preset[@index='3']/@index", nullptr},
    {"FELayout/Preset/P3/Name", "/root/fe/preset[@index='3']/@name", nullptr},
};

CFELayout::CFELayout() : CXMLObjct("/etc/fe2.xml", NOTIFY_NONE, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CFELayout::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CFELayout;
  obj->Init();
  return obj;
}

// Read-only: the layout is changed elsewhere.
int CFELayout::Update(const char* /*name*/, const char* /*value*/) { return PG_UNCHANGED; }

const char* CFELayout::MountName(int mount) {
  static const char* const kNames[] = {"ceiling", "wall", "Hi_FPS", "table"};
  return mount >= 0 && mount < 4 ? kNames[mount] : "unknown";
}

// The bound 11 must match the number of names, because a number read from the file indexes the
// array directly: 5 gives quad, while 11 and -1 give unknown. MountName works the same way with 4.
const char* CFELayout::ModeName(int mode) {
  static const char* const kNames[] = {"original", "panorama",    "double",       "double_source",
                                       "triple",   "quad",        "quad_source",  "double_broad",
                                       "broad",    "roi_triple",  "change"};
  return mode >= 0 && mode < 11 ? kNames[mode] : "unknown";
}

int CFELayout::ReadFE2XMLFile(const char* path, char** text) {
  if (path == nullptr || text == nullptr) return 0;
  std::string data;
  if (!ReadWholeFile(path, data) || data.empty()) return 0;
  char* buf = new char[data.size() + 1];
  std::memcpy(buf, data.data(), data.size());
  // The terminator lets GetFelayout and GetPreset run strstr and sscanf on the buffer; the
  // returned size does not count it.
  buf[data.size()] = '\0';
  *text = buf;
  return int(data.size());
}

int CFELayout::GetFelayout(char* text, int& mount, int& mode) {
  const char* at = std::strstr(text, "<fe mount=");
  if (at == nullptr) return 0;
  // One converted number is enough: with mount present but mode missing, mount is set, mode keeps
  // the caller's value and the result is still 1.
  return std::sscanf(at, "<fe mount=\"%d\" mode=\"%d\">", &mount, &mode) >= 1 ? 1 : 0;
}

void CFELayout::GetPreset(char* text, int mount, int mode, std::vector<tagPRESETPOINT>& presets) {
  char tag[64];
  // The match is on exact text, attribute order and spacing included: mount 1 and mode 5 need
  // mount="1" mode="5". Without such a section the list stays as it was.
  std::snprintf(tag, sizeof tag, "<layout mount=\"%d\" mode=\"%d\">", mount, mode);
  const char* begin = std::strstr(text, tag);
  if (begin == nullptr) return;
  const char* end = std::strstr(begin, "</layout>");
  if (end == nullptr) return;
  // The section is looked at through a 2048-byte buffer.
  std::string section(begin, std::min<size_t>(size_t(end - begin), 2047));
  for (int index = 0; index < 4; ++index) {
    char head[32];
    // The closing quote in the pattern keeps index 1 from matching 10 or 12.
    std::snprintf(head, sizeof head, "<preset index=\"%d\"", index);
    size_t at = section.find(head);
    if (at == std::string::npos) continue;
    int id = -1;
    char name[32] = {0};
    // The width 31 leaves room for the terminator, so a longer name is cut short. An empty name
    // stops the scan after the index, which gives n == 1 and the name Unknown. The number stored
    // is the loop index, not id.
    int n = std::sscanf(section.c_str() + at, "<preset index=\"%d\" name=\"%31[^\"]\">", &id, name);
    presets.push_back(tagPRESETPOINT{index, n == 2 && name[0] != '\0' ? std::string(name) : "Unknown"});
  }
}

int CFELayout::ListParams(std::string& out, const char* group) {
  if (group == nullptr || std::strncmp(group, "FELayout", 8) != 0) return PG_E_FAIL;
  int mount = -1, mode = -1;
  char* text = nullptr;
  if (ReadFE2XMLFile(m_strConfPath.c_str(), &text) == 0) return PG_E_FAIL;
  // The result can be ignored because both numbers start at -1: with no layout line they stay
  // there and are reported as unknown.
  GetFelayout(text, mount, mode);
  std::vector<tagPRESETPOINT> presets;
  GetPreset(text, mount, mode, presets);
  delete[] text;

  // The report replaces what the caller had (its opening line included).
  std::string report = "<FELayout>\n";
  report += std::string("\t<Mount>") + MountName(mount) + "</Mount>\n";
  report += std::string("\t<Mode>") + ModeName(mode) + "</Mode>\n";
  report += "\t<Preset>\n";
  report += "<Counts>" + std::to_string(presets.size()) + "</Counts>\n";
  // P counts positions in the list, ID carries the preset index: a section with only presets 0 and
  // 2 gives P0 with ID 0 and P1 with ID 2.
  for (size_t k = 0; k < presets.size(); ++k) {
    char line[128];
    std::snprintf(line, sizeof line, "<P%d><ID>%d</ID><Name>", int(k), presets[k].nID);
    report += line;
    report += presets[k].strName;
    std::snprintf(line, sizeof line, "</Name></P%d>\n", int(k));
    report += line;
  }
  report += "</Preset>\n";
  out = report;
  return PG_OK;
}

// -------------------------------------------------------------- DualLens

const std::string CDualLens::m_strXMLName = "duallens_conf.xml";

// The Preset/Temp row is a placeholder: it puts a Temp element in the base listing, which
// ListParams then replaces with the flags of the current view.
const _tagXMLPARAMSTABLE CDualLens::m_gXMLParmasTable[] = {
    {"DualLens/Sew", "/root/dual_lens/sew", nullptr},
    {"DualLens/Layout/Mount", "/root/dual_lens/layout/mount", nullptr},
    {"DualLens/Layout/View", "/root/dual_lens/layout/view", nullptr},
    {"DualLens/Layout/Resolution", "/root/dual_lens/layout/resolution", nullptr},
    {"DualLens/MTF/Enable", "/root/dual_lens/mtf/enable", nullptr},
    {"DualLens/Preset/Temp", "/root/dual_lens/preset/point[@id='0']/selected", nullptr},
    {"DualLens/AutoPan/W00", "/root/dual_lens/autopan/subwin0/selected", nullptr},
    {"DualLens/AutoPan/W01", "/root/dual_lens/autopan/subwin1/selected", nullptr},
    {"DualLens/AutoPan/W02", "/root/dual_lens/autopan/subwin2/selected", nullptr},
    {"DualLens/AutoPan/W03", "/root/dual_lens/autopan/subwin3/selected", nullptr},
    {"DualLens/AutoPatrol/W00", "/root/dual_lens/autopatrol/subwin0/selected", nullptr},
    {"DualLens/AutoPatrol/W01", "/root/dual_lens/autopatrol/subwin1/selected", nullptr},
    {"DualLens/AutoPatrol/W02", "/root/dual_lens/autopatrol/subwin2/selected", nullptr},
    {"DualLens/AutoPatrol/W03", "/root/dual_lens/autopatrol/subwin3/selected", nullptr},
};

CDualLens::CDualLens(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

int CDualLens::MakePresetPointsXML(std::string mount, int view, std::string& out) {
  struct ViewRow { int view, channels, first; };
  // Each row gives a view's channel count and first point id, with four ids per channel. View 5
  // has 4 channels from 16, so ids 16 to 31, and view 6 follows at 32. View 8 reuses ids 0 to 11
  // of view 4. The highest id is 59 (view 10), hence the shift of 60 below. A view not listed
  // leaves channels at 0 and appends nothing.
  static const ViewRow kViews[] = {{4, 4, 0}, {5, 4, 16}, {6, 2, 32}, {7, 3, 40},
                                   {8, 3, 0}, {9, 1, 52}, {10, 1, 56}};
  int channels = 0, first = 0;
  for (const ViewRow& v : kViews) {
    if (v.view == view) {
      channels = v.channels;
      first = v.first;
    }
  }
  // Mounts other than the ceiling use the same numbering shifted by 60.
  if (mount != "ceiling") first += 60;
  char line[96];
  for (int c = 0; c < channels; ++c) {
    std::snprintf(line, sizeof line, "<Ch%02d>\r\n", c);
    out += line;
    for (int j = 0; j < 4; ++j) {
      // With a wall mount, view 7 starts at 40 + 60 = 100, so channel 1, point 2 is id 100 + 4 + 2
      // = 106.
      const int id = first + 4 * c + j;
      char path[96];
      std::snprintf(path, sizeof path, "/root/dual_lens/preset/point[@id='%d']/selected", id);
      const char* value = GetValue(path);
      DbgTRACE("idx:%d, %s, val:%s\r\n", id, path, value != nullptr ? value : "(null)");
      std::snprintf(line, sizeof line, "<P%02d>", j);
      out += line;
      out += value != nullptr ? EscapeXml(value) : std::string("false");
      std::snprintf(line, sizeof line, "</P%02d>\r\n", j);
      out += line;
    }
    std::snprintf(line, sizeof line, "</Ch%02d>\r\n", c);
    out += line;
  }
  return 0;
}

int CDualLens::ListParams(std::string& out, const char* group) {
  // The base listing must come first, since mount and view are parsed from it.
  int r = CXMLObjct::ListParams(out, group);
  if (r != PG_OK) return r;
  size_t m = out.find("<Mount>");
  size_t v = out.find("<View>");
  char mount[32] = {0};
  int view = 0;
  // Without a mount text and a numeric view no point ids can be chosen, so the call fails; out
  // still holds the base listing then.
  if (m == std::string::npos || v == std::string::npos || std::sscanf(out.c_str() + m, "<Mount>%31[^<]", mount) != 1 ||
      std::sscanf(out.c_str() + v, "<View>%d</View>", &view) != 1)
    return PG_E_FAIL;
  size_t p = out.find("<Temp>");
  size_t q = out.find("</Temp>");
  DbgTRACE("mount:%s, view:%d\r\n", mount, view);
  if (p == std::string::npos || q == std::string::npos || q < p) return 0;
  std::string selection;
  MakePresetPointsXML(mount, view, selection);
  // The 7 is the length of the closing Temp tag, so the replaced span includes it.
  out.replace(p, q - p + 7, selection);
  return 0;
}

// ---------------------------------------------------------- ROIStreaming

const std::string CROIStreaming::m_strXMLName = "roistreaming.xml";

const _tagXMLPARAMSTABLE CROIStreaming::m_gXMLParmasTable[] = {
    {"ROIStreaming/Enable", "/root/roi_streaming/roi", nullptr},
    {"ROIStreaming/Mount", "/root/roi_streaming/fe_mount", nullptr},
    {"ROIStreaming/Mode", "/root/roi_streaming/fe_mode", nullptr},
};

CROIStreaming::CROIStreaming(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}
