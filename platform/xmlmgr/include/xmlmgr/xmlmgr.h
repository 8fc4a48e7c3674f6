#pragma once

// Configuration store: one parsed XML document per handle, addressed by
// element paths such as "/root/a/b", "root/a/b", "/root/e[@id='0']/x",
// "/root/d[@id='d0' node='hw:0,0']/c" and ".../e/@attr".
// Writing keeps the document's layout (comments, whitespace, attribute
// order); only changed values differ.

#ifdef __cplusplus
#define XMLMGR_NODISCARD [[nodiscard]]
extern "C" {
#else
#define XMLMGR_NODISCARD __attribute__((warn_unused_result))
#endif

typedef void* HXMLMGR;

// Stores a new handle in *handle (null on failure). The option word is
// accepted for the callers' sake and has no effect. Returns 0 or -1.
XMLMGR_NODISCARD int XmlMgr_Initial(HXMLMGR* handle, const unsigned int* options);
// 0 when the file was parsed into the handle's document, else nonzero;
// a failed read leaves an empty document.
XMLMGR_NODISCARD int XmlMgr_ReadFile(HXMLMGR handle, const char* path);
// Why the handle's last read failed, in the XML parser's words ("File was
// not found", "Start-end tags mismatch", ...); "" when it did not fail or
// nothing was read yet; null for a null handle. Valid until the next read
// on the same handle.
const char* XmlMgr_LastError(HXMLMGR handle);
// Text at the path, or null when it does not exist. The text belongs to the
// store and is valid until the next call on the same handle.
char* XmlMgr_GetConfValue(HXMLMGR handle, const char* path);
// 0 on success, nonzero when the path does not exist or the value cannot
// stand in an XML file (not UTF-8, or a character XML does not allow, such
// as a control character); then nothing changes.
XMLMGR_NODISCARD int XmlMgr_SetConfValue(HXMLMGR handle, const char* path, const char* value);
// Writes the whole document to the file: a new file in the same folder
// (owner-only until complete, then given the old file's mode), flushed,
// then renamed over the old one. A document that is not well-formed XML is
// not written. 0 on success.
XMLMGR_NODISCARD int XmlMgr_WriteFile(HXMLMGR handle, const char* path);
// Frees the handle; the caller clears its variable.
int XmlMgr_Release(HXMLMGR* handle);

#ifdef __cplusplus
}

#include <memory>

// For C++ callers: a handle that is released when it goes.
struct XmlMgrRelease {
  void operator()(HXMLMGR handle) const {
    // Fails only for a null handle, which unique_ptr never passes here.
    (void)XmlMgr_Release(&handle);
  }
};
using XmlMgrHandle = std::unique_ptr<void, XmlMgrRelease>;
#endif
