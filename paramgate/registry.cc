/*
 * Maps each group name to the configuration name and factory of the class that serves it. A
 * constant table is copied once into a hash map, and lookups go through the accessor that owns the
 * map. Only factory pointers are stored, so building the map creates no group object. Callers get
 * pointers into the map, which is not changed after it is built.
 */
#include "registry.h"

#include "audio.h"
#include "event.h"
#include "lens.h"
#include "motion.h"
#include "network.h"
#include "qxvideo.h"
#include "vencencoder.h"
// Event, audio, wireless, system and lens groups.
#include "system.h"
#include "wireless.h"

namespace {

// Plain pointers only, so the table is ready before any dynamic initialiser runs and
// GroupRegistry() can be called from another source's static initialisation.
struct RegistryRow {
  const char* group;
  const char* xmlName;
  CXMLObjct* (*factory)();
};

// One row per group a client may name; lookups are by name, order is free.
const RegistryRow kRows[] = {
    {"VideoEvtRcpt", "event_handling_video_conf.xml", CVideoEvtRcpt::CREATE_XMLOBJ_FUNC},
    {"SnapshotEvtRcpt", "event_handling_snapshot_conf.xml", CSnapshotEvtRcpt::CREATE_XMLOBJ_FUNC},
    {"EvtdVideo", "eventd_video.xml", CEvtdVideo::CREATE_XMLOBJ_FUNC},
    {"EvtdSnapshot", "eventd_snapshot.xml", CEvtdSnapshot::CREATE_XMLOBJ_FUNC},
    {"Audio", "aenc_conf.xml", CAudioXML::CREATE_XMLOBJ_FUNC},
    {"Audio_Out", "adec_conf.xml", CAudioOutXML::CREATE_XMLOBJ_FUNC},
    {"Wireless", "wireless.xml", CWireless::CREATE_XMLOBJ_FUNC},
    {"System", "system.xml", CSystem::CREATE_XMLOBJ_FUNC},
    {"Product", "zuma.xml", CZUMAXML::CREATE_XMLOBJ_FUNC},
    {"LED", "ledstatus.xml", CLED::CREATE_XMLOBJ_FUNC},
    {"DDNS", "ddns.xml", CDDNSXML::CREATE_XMLOBJ_FUNC},
    {"FELayout", "fe2.xml", CFELayout::CREATE_XMLOBJ_FUNC},
    {"Stream0", "vencencoder_conf.0.xml", CVencEncoderXML<VENC_ENC0>::CREATE_XMLOBJ_FUNC},
    {"Stream1", "vencencoder_conf.1.xml", CVencEncoderXML<VENC_ENC1>::CREATE_XMLOBJ_FUNC},
    {"Stream2", "vencencoder_conf.2.xml", CVencEncoderXML<VENC_ENC2>::CREATE_XMLOBJ_FUNC},
    {"Stream3", "vencencoder_conf.3.xml", CVencEncoderXML<VENC_ENC3>::CREATE_XMLOBJ_FUNC},
    {"Stream4", "vencencoder_conf.4.xml", CVencEncoderXML<VENC_ENC4>::CREATE_XMLOBJ_FUNC},
    {"MotionDetection", "vencvideoin_conf.xml", CMotionDetectConf::CREATE_XMLOBJ_FUNC},
    {"PrivacyMask", "vencvideoin_conf.xml", CMotionDetectConf::CREATE_XMLOBJ_FUNC},
    {"Network", "network_conf.conf", CNetworkXML::CREATE_XMLOBJ_FUNC},
    {"RTSP", "stream_server_config.xml", CRtspXML::CREATE_XMLOBJ_FUNC},
    {"Video", "vencmaster_conf.xml", CQX420Video::CREATE_XMLOBJ_FUNC},
};

}  // namespace

const GROUPREGISTRY& GroupRegistry() {
  static const GROUPREGISTRY registry = [] {
    GROUPREGISTRY r;
    // emplace keeps an entry that is already present, so a second row with the same group name
    // would be dropped without an error.
    for (const RegistryRow& row : kRows) r.emplace(row.group, XMLPARAMS{row.xmlName, row.factory});
    return r;
  }();
  return registry;
}

const GROUPREGISTRY& g_GroupRegistry = GroupRegistry();

// Uses the accessor, not g_GroupRegistry, so it works even before that reference is bound. The
// result points at the map's own entry; the caller must not free it.
const XMLPARAMS* LookupGroup(const std::string& name) {
  const GROUPREGISTRY& r = GroupRegistry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : &it->second;
}
