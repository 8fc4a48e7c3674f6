#pragma once

// Groups "Audio" (input and encoder of the first capture device) and
// "Audio_Out" (output selection and volume of the decoder).

#include <string>

#include "xmlobject.h"

class CAudioXML : public CXMLObjct {
 public:
  CAudioXML();
  ~CAudioXML() override;
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Confirm() override;

  int getVolume();
  int setVolume(int volume);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  XmlMgrHandle m_hAdecXMLMgr;  // the live decoder file, not a working copy
};

class CAudioOutXML : public CXMLObjct {
 public:
  CAudioOutXML();
  ~CAudioOutXML() override;
  static CXMLObjct* CREATE_XMLOBJ_FUNC();
  int Update(const char* name, const char* value) override;
  int ListParams(std::string& out, const char* group) override;
  void Confirm() override;

  int getVolume();
  int setVolume(int volume);

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  XmlMgrHandle m_hAdecXMLMgr;
};

// Bit rate element of the first capture device's encoder.
extern const char AUDIO_BITRATE_PATH[];
