#pragma once

// Groups "Stream0" to "Stream4": one class template for the five encoder
// streams, each on its own configuration file.

#include <string>

#include "xmlobject.h"

enum VENC_ENC { VENC_ENC0 = 0, VENC_ENC1, VENC_ENC2, VENC_ENC3, VENC_ENC4 };

// Shared encoder table; "[n]" in a name stands for the stream number.
extern const _tagXMLPARAMSTABLE g_VencEncoderTable[15];

// Overlay font for a resolution.
const char* VencOverlayFont(int width, int height);

template <int n>
class CVencEncoderXML : public CXMLObjct, public CVencConfBase {
 public:
  CVencEncoderXML();
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  void Confirm() override;
  // The names carry this stream's number.
  void InitParamsMap(XMLPARAMSMAP& map) override;
  const char* XMLParam(int i) const override { return m_strParams[i].c_str(); }

  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }

  static const std::string m_strXMLName;

 private:
  VENC_MODULE m_eModule;
  std::string m_strParams[15];
  int m_nWidth;
  int m_nHeight;
};

extern template class CVencEncoderXML<VENC_ENC0>;
extern template class CVencEncoderXML<VENC_ENC1>;
extern template class CVencEncoderXML<VENC_ENC2>;
extern template class CVencEncoderXML<VENC_ENC3>;
extern template class CVencEncoderXML<VENC_ENC4>;
