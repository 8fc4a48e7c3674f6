#pragma once
// Reads one value straight from a configuration file through the store, the
// way the camera's daemons see it: "<none>" when the file or path is missing.

#include <string>

#include "xmlmgr/xmlmgr.h"
#include "xmlobject.h"

namespace pgtest {

inline std::string StoreValue(const std::string& file, const char* path) {
  HXMLMGR h = nullptr;
  if (XmlMgr_Initial(&h, &XMLMGR_OPTIONS) != 0) return "<no store>";
  std::string v = "<none>";
  if (XmlMgr_ReadFile(h, file.c_str()) == 0) {
    const char* s = XmlMgr_GetConfValue(h, path);
    if (s) v = s;
  }
  XmlMgr_Release(&h);
  return v;
}

}  // namespace pgtest
