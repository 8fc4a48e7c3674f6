#pragma once

// Entry points of libparamgate, loaded by the web server's parameter CGI:
// Create an agent for a comma-separated group list, Get the listing or Set
// an XML document of new values (any number of times), then Delete it.

#include <string>

#include "result_codes.h"

#define PG_EXPORT __attribute__((visibility("default")))

PG_EXPORT int ParamGate_Create(void** handle, const char* groups);
PG_EXPORT int ParamGate_Get(void* handle, std::string& out);
// A malformed document throws the XML reader's parse error
// (boost::property_tree::xml_parser_error); nothing is changed then.
PG_EXPORT int ParamGate_Set(void* handle, const char* xml);
PG_EXPORT void ParamGate_Delete(void** handle);
