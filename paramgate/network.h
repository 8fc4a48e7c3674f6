#pragma once

// Groups "Network" (with the SMTP settings nested) and "RTSP".

#include <string>

#include "xmlobject.h"

class CSmtpXML : public CXMLObjct {
 public:
  CSmtpXML();
  void Confirm() override;

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gSmtpParams[];
};

class CNetworkXML : public CXMLObjct {
 public:
  CNetworkXML();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Submit() override;

  // Port of the web server ("server.port =" in its configuration), or -1.
  int getHttpPort();
  // IPv4 address of eth0, "0.0.0.0" when it has none.
  std::string getIPAddr();

  CSmtpXML& Smtp() { return m_Smtp; }

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gNetworkParams[];

 private:
  CSmtpXML m_Smtp;
  int m_nHttpPort;
  std::string m_strIPAddr;
};

class CRtspXML : public CXMLObjct {
 public:
  CRtspXML();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gRtspParams[];
};
