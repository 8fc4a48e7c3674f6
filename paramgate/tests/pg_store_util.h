#pragma once
// Reads one value straight from a configuration file through the store, the
// way the camera's daemons see it: "<none>" when the file or path is missing.

#include <string>

#include "xmlmgr/xmlmgr.h"
#include "xmlobject.h"

namespace pgtest {

inline std::string StoreValue(const std::string& file, const char* path) {
  XmlMgrHandle h = NewStore();
  if (h == nullptr) return "<no store>";
  std::string v = "<none>";
  if (XmlMgr_ReadFile(h.get(), file.c_str()) == 0) {
    const char* s = XmlMgr_GetConfValue(h.get(), path);
    if (s) v = s;
  }
  return v;
}

}  // namespace pgtest
