#pragma once

// Element-path XML reading on expat, with namespace processing.
//
// A handle holds one parser and a table of element paths such as
// "soap:Envelope/soap:Body/tet:PullMessages/tet:Timeout". The prefixes of a
// path are resolved through the handle's namespace table, and the document is
// matched by namespace URI and local name, so any prefix (or a default
// namespace) that a document uses for the same namespace matches. For every
// element whose full path from the root matches an entry, the entry's
// handler gets the element's own character data, whole, when the element
// closes. Documents with a DOCTYPE (and so any entity declaration) are
// refused. A handle is used by one thread at a time.

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HANDLE_XMLWRAPPER;

// Version word of the initialisation record: major 2, revision 5.
#define XMLWRAPPER_VERSION 0x02000005u

typedef struct {
  unsigned int dwVersion;  // XMLWRAPPER_VERSION; handles of another major version are refused
} TXmlWrapperInitOptions;

// Called with the user data of XmlWrapper_ReadBuf_UsrDefFunc, the element's
// text (NUL-terminated) and its length. The result is not used.
typedef int (*FXmlWrapperElementHandler)(void* user_data, const char* text, int length);

typedef struct {
  const char* szElementPath;          // null ends the table
  FXmlWrapperElementHandler pfnHandler;
} TXmlWrapperTreeMap;

typedef struct {
  const char* szPrefix;     // null ends the table
  const char* szNamespace;
} TXmlWrapperNamespaceMap;

// All functions return 0 on success and a non-zero value on failure.
int XmlWrapper_Initial(HANDLE_XMLWRAPPER* handle, const TXmlWrapperInitOptions* options);
// Installs the element table; every prefix in it must be in the namespace table.
int XmlWrapper_SetHandler(HANDLE_XMLWRAPPER handle, const TXmlWrapperTreeMap* elements,
                          const TXmlWrapperNamespaceMap* namespaces);
// Parses one whole NUL-terminated document, calling the handlers. A handle
// whose last document failed or was not reset starts afresh.
int XmlWrapper_ReadBuf_UsrDefFunc(const char* buffer, HANDLE_XMLWRAPPER handle, void* user_data);
// Only while a handler runs, about the element it was called for (its
// results stay valid until the handler returns):
// the namespace URI that PREFIX names there (null or "" for the default
// namespace), as needed to read a QName held in text; null when undeclared.
const char* XmlWrapper_LookupNamespace(HANDLE_XMLWRAPPER handle, const char* prefix);
// the value of its attribute NAME in no namespace; null when it has none.
const char* XmlWrapper_GetAttribute(HANDLE_XMLWRAPPER handle, const char* name);
// Readies the handle for the next document.
int XmlWrapper_Reset(HANDLE_XMLWRAPPER handle);
// Frees the handle and sets *handle to null; a null handle is ignored.
int XmlWrapper_Release(HANDLE_XMLWRAPPER* handle);

#ifdef __cplusplus
}

#include <memory>

// Owner of a handle from XmlWrapper_Initial; frees it with XmlWrapper_Release.
struct XmlWrapperDeleter {
  void operator()(HANDLE_XMLWRAPPER handle) const {
    // Release cannot fail on a handle that XmlWrapper_Initial made.
    static_cast<void>(XmlWrapper_Release(&handle));
  }
};
using XmlWrapperHandle = std::unique_ptr<void, XmlWrapperDeleter>;
#endif
