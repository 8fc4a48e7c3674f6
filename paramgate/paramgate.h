#pragma once

// Entry points of libparamgate, loaded by the web server's parameter CGI:
// Create an agent for a comma-separated group list, Get the listing or Set
// an XML document of new values (any number of times), then Delete it.

#include <string>

#define PG_OK 0
#define PG_NOT_HANDLED (-1)
#define PG_UNCHANGED 1
#define PG_E_INVALIDARG ((int)0x80000003)
#define PG_E_FAIL ((int)0x80004005)

#define PG_EXPORT __attribute__((visibility("default")))

PG_EXPORT int ParamGate_Create(void** handle, const char* groups);
PG_EXPORT int ParamGate_Get(void* handle, std::string& out);
// A malformed document throws the XML reader's parse error
// (boost::property_tree::xml_parser_error); nothing is changed then.
PG_EXPORT int ParamGate_Set(void* handle, const char* xml);
PG_EXPORT void ParamGate_Delete(void** handle);
