#pragma once

// Groups "MotionDetection" and "PrivacyMask": one object on the video-input
// configuration serves both (equal XML names); each group lists its rows.

#include <string>

#include "xmlobject.h"

class CMotionDetectConf : public CXMLObjct, public CVencConfBase {
 public:
  CMotionDetectConf();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  void Confirm() override;

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};
