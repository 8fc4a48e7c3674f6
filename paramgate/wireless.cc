/*
 * Binds the public wireless parameter names to elements of one XML configuration file and leaves
 * reading, changing and handing off to the base class. The constructor takes a private working
 * copy, Init loads it, Update edits the loaded store, and Submit writes the copy back and notifies
 * the system manager if something changed.
 */
#include "wireless.h"

const std::string CWireless::m_strXMLName = "wireless.xml";

// Element names mix cases and separators ("Brower" without the s); they
// are matched exactly.
const _tagXMLPARAMSTABLE CWireless::m_gXMLParmasTable[] = {
    {"Wireless/Connection", "/root/wireless/Wireless_Connection", nullptr},
    {"Wireless/Status", "/root/wireless/Wireless_status", nullptr},
    {"Wireless/IPMode", "/root/wireless/IP_Mode", nullptr},
    {"Wireless/Mac", "/root/wireless/WIRELESS_MAC", nullptr},
    {"Wireless/IP", "/root/wireless/WIRELESS_IP", nullptr},
    {"Wireless/Netmask", "/root/wireless/Netmask", nullptr},
    {"Wireless/Gateway", "/root/wireless/Gateway", nullptr},
    {"Wireless/SSID", "/root/wireless/SSID", nullptr},
    {"Wireless/WirelessMode", "/root/wireless/Wireless_Mode", nullptr},
    {"Wireless/OperationMode", "/root/wireless/Operation_Mode", nullptr},
    {"Wireless/Security", "/root/wireless/Security", nullptr},
    {"Wireless/Domain", "/root/wireless/Domain", nullptr},
    {"Wireless/Channel", "/root/wireless/Channel", nullptr},
    {"Wireless/Adhoc/Mode", "/root/wireless/Adhoc/Mode", nullptr},
    {"Wireless/Adhoc/Passive/Type", "/root/wireless/Adhoc/Passive/Type", nullptr},
    {"Wireless/Adhoc/Passive/Default", "/root/wireless/Adhoc/Passive/Default", nullptr},
    {"Wireless/Adhoc/Passive/Any", "/root/wireless/Adhoc/Passive/Any", nullptr},
    {"Wireless/WEP/Auth", "/root/wireless/wep/WEP_Auth", nullptr},
    {"Wireless/WEP/Encryption", "/root/wireless/wep/WEP_Encryption", nullptr},
    {"Wireless/WEP/KeyType", "/root/wireless/wep/WEP_KeyType", nullptr},
    {"Wireless/WEP/SEL", "/root/wireless/wep/WEP_SEL", nullptr},
    {"Wireless/WEP/Key1", "/root/wireless/wep/WEP_Key1", nullptr},
    {"Wireless/WEP/Key2", "/root/wireless/wep/WEP_Key2", nullptr},
    {"Wireless/WEP/Key3", "/root/wireless/wep/WEP_Key3", nullptr},
    {"Wireless/WEP/Key4", "/root/wireless/wep/WEP_Key4", nullptr},
    {"Wireless/WPA/Encryption", "/root/wireless/wpa/Encryption", nullptr},
    {"Wireless/WPA/PreSharedKey", "/root/wireless/wpa/Pre_Shared_Key", nullptr},
    {"Wireless/BrowserIP", "/root/wireless/Brower_IP", nullptr},
    {"Wireless/BrowserConn", "/root/wireless/Brower_Conn", nullptr},
};

// Rows sharing a prefix must stay adjacent: ListParams compares each row only with the one before,
// so Adhoc/Passive/Any followed by WEP/Auth closes Passive and Adhoc for good. Masking goes by the
// last part of the public name, so renaming PreSharedKey or Key1 to Key4 would list them in clear.
static_assert(RowsOf(CWireless::m_gXMLParmasTable) == 29, "wireless table rows");

// 'O' begins the fifo record that Confirm sends.
CWireless::CWireless() : CXMLObjct("/etc/conf.d/wireless.xml", 'O', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CWireless::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CWireless;
  // A failed load still yields an object, but with no store: values read as null and Submit does
  // nothing.
  obj->Init();
  return obj;
}
