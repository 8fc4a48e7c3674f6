#pragma once

// The "Video" group of the camera models: one object that routes each name
// to the piece that owns it (video master, video input, light sensor, image
// sensor settings), lists them as one group and submits them all. The
// QX420 class is the registered one; QX410 and QX430 serve other models.

#include <string>

#include "vencmaster.h"
#include "xmlobject.h"

// Image sensor settings ("/etc/conf.d/ait_setting.xml"): the sensor keeps
// numeric codes, clients see words.
class CAITISP : public CXMLObjct {
 public:
  explicit CAITISP(const char* confFile = "/etc/conf.d/ait_setting.xml", char notify = 'T');
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;

  // Rewrite the first element after `pos` from its code to its word.
  static void ListFrequency(size_t pos, int code, std::string& out);
  static void ListAWBMode(size_t pos, int code, std::string& out);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

// Two-sensor variant of the sensor settings ("<S0>", "<S1>").
class CQX430AITISP : public CXMLObjct {
 public:
  explicit CQX430AITISP(const char* confFile = "/etc/conf.d/ait_setting.xml", char notify = 'T');
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;

  static void ListAWB(size_t pos, int code, std::string& out);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

// Registered "Video" group. Accepted master and video-input changes are
// also stored in the ISP template that the video configuration selects.
class CQX420Video : public CXMLObjct {
 public:
  CQX420Video();
  ~CQX420Video() override;
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Submit() override;
  void InitParamsMap(XMLPARAMSMAP& map) override;
  int CountsOfXMLTable() const override;
  const char* XMLParam(int i) const override;
  const char* XMLConfPath(int i) const override;

  int UpdateISPTemplate(const std::string& path, const char* value);

  // Camera path of the chosen template ("" until chosen).
  const std::string& ISPTemplate() const { return m_strISPTemplate; }
  CLSensor& LSensor() { return m_LSensor; }
  CAITISP& AITISP() { return m_AITISP; }
  CVencMaster& VencMaster() { return m_VencMaster; }
  CVencVideoin& VencVideoin() { return m_VencVideoin; }

  static const std::string m_strXMLName;

 private:
  CLSensor m_LSensor;
  CAITISP m_AITISP;
  CVencMaster m_VencMaster;
  CVencVideoin m_VencVideoin;
  XmlMgrHandle m_hISPTemplate;
  std::string m_strISPTemplate;
};

class CQX410Video : public CXMLObjct, public CVencConfBase {
 public:
  CQX410Video();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Submit() override;
  void Confirm() override;

  CLSensor& LSensor() { return m_LSensor; }

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  CLSensor m_LSensor;
};

class CQX430Video : public CXMLObjct {
 public:
  CQX430Video();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Submit() override;
  void InitParamsMap(XMLPARAMSMAP& map) override;
  int CountsOfXMLTable() const override;
  const char* XMLParam(int i) const override;
  const char* XMLConfPath(int i) const override;

  static const std::string m_strXMLName;

 private:
  CLSensor m_LSensor;
  CQX430AITISP m_AITISP;
  CVencMaster m_VencMaster;
  CVencVideoin m_VencVideoin;
};
