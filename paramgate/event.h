#pragma once

// Event recipient groups ("VideoEvtRcpt", "SnapshotEvtRcpt") and event
// daemon groups ("EvtdVideo", "EvtdSnapshot"). The daemon groups keep some
// settings a second time in the encoder's motion and snapshot files, write
// their files in place, flip the switches the encoder and the event daemon
// watch, and ask the system manager to reload.

#include <map>
#include <string>

#include "xmlobject.h"

class CVideoEvtRcpt : public CXMLObjct {
 public:
  CVideoEvtRcpt();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CSnapshotEvtRcpt : public CXMLObjct {
 public:
  CSnapshotEvtRcpt();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CEvtdVideo : public CXMLObjct {
 public:
  CEvtdVideo();
  ~CEvtdVideo() override;
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  void Confirm() override;
  void InitParamsMap(XMLPARAMSMAP& map) override;

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  bool m_bMotionLoaded;  // an unreadable file is never written back
  XmlMgrHandle m_hMotionXMLMgr;
  XMLPARAMSMAP m_mapMotionParams;
  std::map<std::string, std::string> m_mapMotionSet;  // mirror path -> value set
};

class CEvtdSnapshot : public CXMLObjct {
 public:
  CEvtdSnapshot();
  ~CEvtdSnapshot() override;
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  void Confirm() override;
  void InitParamsMap(XMLPARAMSMAP& map) override;

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  bool m_bMotionLoaded;
  bool m_bSnapLoaded;
  XmlMgrHandle m_hMotionXMLMgr;
  XmlMgrHandle m_hSnapXMLMgr;
  XMLPARAMSMAP m_mapMotionParams;
  XMLPARAMSMAP m_mapSnapParams;
  std::map<std::string, std::string> m_mapMotionSet;
  std::map<std::string, std::string> m_mapSnapSet;
};

extern const _tagXMLPARAMSTABLE g_XMLMTEvtVideoTable[];
extern const _tagXMLPARAMSTABLE g_XMLMTEvtSnapshotTable[];
extern const _tagXMLPARAMSTABLE g_XMLSNAPEvtSnapshotTable[];

// Flips a switch element: a value holding '1' anywhere becomes "0", any
// other value "1". True only when the store took the new value.
[[nodiscard]] bool FlipSwitch(HXMLMGR handle, const char* path);
