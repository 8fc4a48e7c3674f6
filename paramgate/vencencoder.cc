/*
 * Maps the parameters of one video encoder stream to that stream's own XML file. The class is a
 * template over the stream number, so five streams share one table and differ in file name,
 * parameter prefix and module. Update stores a value with its companion settings; Confirm puts the
 * file in place and then flags the stream's module.
 */
#include "vencencoder.h"

#include <cstdio>
#include <cstring>

#include "fileutil.h"

// InitParamsMap replaces the placeholder [n] in these names. Its loop runs to 15, so that bound,
// this size and the rows have to change together.
const _tagXMLPARAMSTABLE g_VencEncoderTable[15] = {
    {"Stream[n]/Template", "/root/venc_encoder/template", AcceptAny},
    {"Stream[n]/Fps", "/root/venc_encoder/frame_rate", AcceptAny},
    {"Stream[n]/Resolution", "/root/venc_encoder/resolution", AcceptAny},
    {"Stream[n]/Codec", "/root/venc_encoder/codec", AcceptAny},
    {"Stream[n]/H264/GOP", "/root/venc_encoder/h264_key_interval", AcceptAny},
    {"Stream[n]/H264/QT", "/root/venc_encoder/h264_quality_type", AcceptAny},
    {"Stream[n]/H264/QP", "/root/venc_encoder/h264_quant_value", AcceptAny},
    {"Stream[n]/H264/Bitrate", "/root/venc_encoder/h264_bitrate", AcceptAny},
    {"Stream[n]/MPEG4/GOP", "/root/venc_encoder/mpeg4_key_interval", AcceptAny},
    {"Stream[n]/MPEG4/QT", "/root/venc_encoder/mpeg4_quality_type", AcceptAny},
    {"Stream[n]/MPEG4/QP", "/root/venc_encoder/mpeg4_quant_value", AcceptAny},
    {"Stream[n]/MPEG4/Bitrate", "/root/venc_encoder/mpeg4_bitrate", AcceptAny},
    {"Stream[n]/MJPEG/QP", "/root/venc_encoder/mjpeg_quant_value", AcceptAny},
    {"Stream[n]/TextOverlay/Enable", "/root/venc_encoder/text_overlay/enable", AcceptAny},
    {"Stream[n]/TextOverlay/Text", "/root/venc_encoder/text_overlay/format/custom_text", AcceptAny},
};

// 1920x1080 gets Arena, 1280x720 gets helvR18 and 640x480 gets helvR08. 1280x1024 also gets
// helvR08, as it is too tall for the middle case.
const char* VencOverlayFont(int w, int h) {
  if (w > 1280) return h > 720 ? "/usr/share/fonts/Arena.ttf" : "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz";
  if (w > 720 && h > 480 && h <= 720) return "/usr/share/fonts/helvR18-ISO8859-1.pcf.gz";
  return "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz";
}

template <int n>
const std::string CVencEncoderXML<n>::m_strXMLName = "vencencoder_conf." + std::to_string(n) + ".xml";

namespace {
std::string StreamConf(int n) { return "/etc/conf.d/c0/vencencoder_conf." + std::to_string(n) + ".xml"; }
}  // namespace

// The c_str() pointer comes from a temporary and is valid only until the base constructor returns.
// Adding n to VM_ENCODER0 needs the encoder modules to be numbered in a row.
template <int n>
CVencEncoderXML<n>::CVencEncoderXML()
    : CXMLObjct(StreamConf(n).c_str(), NOTIFY_NONE, GroupTable(m_strXMLName, g_VencEncoderTable)),
      m_eModule(VENC_MODULE(VM_ENCODER0 + n)),
      m_nWidth(0),
      m_nHeight(0) {}

template <int n>
CXMLObjct* CVencEncoderXML<n>::CREATE_XMLOBJ_FUNC() {
  CVencEncoderXML<n>* obj = new CVencEncoderXML<n>;
  obj->Init();
  return obj;
}

template <int n>
void CVencEncoderXML<n>::InitParamsMap(XMLPARAMSMAP& map) {
  const std::string num = std::to_string(n);
  for (int i = 0; i < 15; ++i) {
    // With n = 2, Stream[n]/Fps becomes Stream2/Fps.
    std::string name = g_VencEncoderTable[i].name;
    size_t at = name.find("[n]");
    if (at != std::string::npos) name.replace(at, 3, num);
    m_strParams[i] = name;
    map.emplace(name, _tagXMLCONF{g_VencEncoderTable[i].path, g_VencEncoderTable[i].validator});
  }
}

template <int n>
int CVencEncoderXML<n>::Update(const char* name, const char* value) {
  // The base goes first, so a refused or unchanged value leaves the companion settings alone.
  int result = CXMLObjct::Update(name, value);
  if (name == nullptr || result != PG_OK) return result;
  const std::string stream = "Stream" + std::to_string(n);
  // 11 is the length of /Resolution, as 4 is of /Fps below.
  if (std::strncmp(name, (stream + "/Resolution").c_str(), stream.size() + 11) == 0) {
    int w = 0, h = 0;
    // 1280x720 yields two numbers; a value without this form sets neither size nor font.
    if (std::sscanf(value, "%dx%d", &w, &h) == 2) {
      m_nWidth = w;
      m_nHeight = h;
      // Companion values of a value the store took: best effort, as the
      // encoder keeps its own defaults when they are missing.
      (void)XmlMgr_SetConfValue(m_hXMLMgr.get(), "/root/venc_encoder/text_overlay/font", VencOverlayFont(w, h));
    }
  }
  // Keeps the H.264 maximum in step with the rate just stored.
  if (std::strncmp(name, (stream + "/Fps").c_str(), stream.size() + 4) == 0) {
    (void)XmlMgr_SetConfValue(m_hXMLMgr.get(), "/root/venc_encoder/h264_max_frame_rate", value);
  }
  return result;
}

template <int n>
void CVencEncoderXML<n>::Confirm() {
  // The encoder reads its own file: replace it in place, no fifo record.
  // A failed replace leaves the old file whole.
  (void)AtomicReplace(m_strConfPath, m_strConfFile);
  // Runs after the replace, so the module is not flagged before the file has been dealt with.
  UpdateConf(m_eModule);
}

// The member definitions live in this .cc file, so other sources can link just the streams
// instantiated here.
template class CVencEncoderXML<VENC_ENC0>;
template class CVencEncoderXML<VENC_ENC1>;
template class CVencEncoderXML<VENC_ENC2>;
template class CVencEncoderXML<VENC_ENC3>;
template class CVencEncoderXML<VENC_ENC4>;
