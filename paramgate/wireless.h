#pragma once

// Group "Wireless": the camera's wireless network settings. The system
// manager applies them; nothing here talks to the hardware.

#include <string>

#include "xmlobject.h"

class CWireless : public CXMLObjct {
 public:
  CWireless();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};
