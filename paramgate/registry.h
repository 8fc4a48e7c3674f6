#pragma once

// Group registry: the parameter groups a client may name, each with the XML
// name of its configuration file (equal names share one group object) and
// the factory of its class. Built once at load, read-only afterwards.
//
// A new group: its class in a source of its own beside this one (picked up
// by the build), then one row in the table in registry.cc.

#include <string>
#include <unordered_map>

class CXMLObjct;

struct XMLPARAMS {
  std::string strXMLName;
  CXMLObjct* (*pfnCreate)();  // the class's CREATE_XMLOBJ_FUNC: new, initialised
};

typedef std::unordered_map<std::string, XMLPARAMS> GROUPREGISTRY;

const GROUPREGISTRY& GroupRegistry();
extern const GROUPREGISTRY& g_GroupRegistry;

// The entry for a group name (exact, case-sensitive), or null.
const XMLPARAMS* LookupGroup(const std::string& name);
