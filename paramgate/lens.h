#pragma once

// Fisheye layout ("FELayout", read-only, reported from "/etc/fe2.xml" as
// text), dual lens and ROI streaming groups. The last two have no factory
// and no registry row: programs that need them build them directly.

#include <string>
#include <vector>

#include "xmlobject.h"

struct tagPRESETPOINT {
  int nID;              // preset index 0..3
  std::string strName;  // preset name
};

class CFELayout : public CXMLObjct {
 public:
  CFELayout();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;

  // Whole file into a new[] buffer (caller frees with delete[]); the size,
  // or 0 when it cannot be opened or is empty (then *text is not set).
  int ReadFE2XMLFile(const char* path, char** text);
  // Current layout from "<fe mount=..."; 1 when found, else 0.
  int GetFelayout(char* text, int& mount, int& mode);
  // Appends the presets of the matching layout section.
  void GetPreset(char* text, int mount, int mode, std::vector<tagPRESETPOINT>& presets);

  static const char* MountName(int mount);
  static const char* ModeName(int mode);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CDualLens : public CXMLObjct {
 public:
  // The program that builds it names the file and the notification code.
  CDualLens(const char* confFile, char notify);
  int ListParams(std::string& out, const char* group) override;

  int MakePresetPointsXML(std::string mount, int view, std::string& out);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CROIStreaming : public CXMLObjct {
 public:
  CROIStreaming(const char* confFile, char notify);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};
