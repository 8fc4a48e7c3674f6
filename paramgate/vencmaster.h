#pragma once

// Pieces of the "Video" group, each on its own configuration file: the video
// master (image adjustment, exposure, white balance, WDR), the video input
// (noise reduction, edge enhancement) and the light sensor (day/night).
// None is in the registry; the model's video class holds one of each.

#include <string>

#include "xmlobject.h"

// Exposure mode as kept in the exposure-mode status file: 0 to 2.
typedef int EXPMODE;

// Status files shared with the video daemons.
extern const char EXPMODE_STATUS_FILE[];      // "/etc/conf.d/ExpMode.status"
extern const char EXPMETERING_STATUS_FILE[];  // "/etc/conf.d/ExpMetering.status"
extern const char AWBMODE_STATUS_FILE[];      // "/etc/conf.d/AWBMode.status"

class CVencMaster : public CXMLObjct, public CVencConfBase {
 public:
  explicit CVencMaster(const char* confFile = "/etc/conf.d/c0/vencmaster_conf.xml", char notify = 'N');
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  int Update(const char* name, const char* value) override;
  void Confirm() override;

  // Status files: a value outside 0..2 is written as 0; an unwritable
  // file is left alone (false). Each file is replaced as a whole.
  static bool setExpMode(EXPMODE mode);
  static bool setExpMetering(int mode);
  static bool setAWBMode(const char* mode);
  // The exposure mode in the status file, 0 when missing or out of range.
  static EXPMODE getExpMode();
  // The metering mode in its status file, -1 when missing or unreadable.
  static int getExpMetering();

  int ExpMode() const { return m_nExpMode; }

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];

 private:
  int m_nExpMode;
};

class CVencVideoin : public CXMLObjct, public CVencConfBase {
 public:
  explicit CVencVideoin(const char* confFile = "/etc/conf.d/c0/vencvideoin_conf.xml", char notify = 'M');
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  void Confirm() override;

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};

class CLSensor : public CXMLObjct {
 public:
  explicit CLSensor(const char* confFile = "/etc/conf.d/lsensor.xml", char notify = 'L');
  static CXMLObjct* CREATE_XMLOBJ_FUNC();

  static const std::string m_strXMLName;
  static const _tagXMLPARAMSTABLE m_gXMLParmasTable[];
};
