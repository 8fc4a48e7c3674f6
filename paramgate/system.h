#pragma once

// Groups "System" (time settings), "Product" (identity and firmware
// version), "LED" and "DDNS" (with a live connection test in the listing).

#include <ctime>
#include <string>

#include "xmlobject.h"

class CSystem : public CXMLObjct {
 public:
  CSystem();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int ListParams(std::string& out, const char* group) override;
  void Confirm() override;

  // The listing with the SetTime element showing local time `now`.
  int ListParamsAt(std::string& out, const char* group, time_t now);
  // "<SetTime>MMDDhhmmYYYY.s</SetTime>" for a broken-down local time.
  static std::string SetTimeElement(const struct tm& t);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CZUMAXML : public CXMLObjct {
 public:
  CZUMAXML();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int ListParams(std::string& out, const char* group) override;

  const std::string& FirmwareVersion() const { return m_strFirmwareVersion; }

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  std::string m_strFirmwareVersion;
};

class CLED : public CXMLObjct {
 public:
  CLED();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CDDNSXML : public CXMLObjct {
 public:
  CDDNSXML();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;

  // Host name to dotted IPv4 text: 1 on success, 0 on failure.
  int HostnameResolver(const char* name, std::string& ip);
  // GET "/cgi-bin/displayinfo.cgi" from port 80 of the configured host:
  // 1 when the reply holds the three display keys within the budgets.
  int IsDDNSConnectOK();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

// Firmware release file read by the Product group (camera path).
extern const char FIRMWARE_RELEASE_FILE[];
