/*
 * Holds the XML namespace names as macros, not constants, so that the templates can join them with
 * neighbouring string literals at compile time.
 */
#pragma once

// Namespaces of the requests the service reads and of the responses and
// notifications it writes.
#define ONVIF_NS_SOAP "http://www.w3.org/2003/05/soap-envelope"
// Envelopes bind the xs prefix to this name; the 2001 name below is bound to xsd in two fixed
// responses.
#define ONVIF_NS_XS2000 "http://www.w3.org/2000/10/XMLSchema"
#define ONVIF_NS_XSD "http://www.w3.org/2001/XMLSchema"
#define ONVIF_NS_XSI "http://www.w3.org/2001/XMLSchema-instance"
#define ONVIF_NS_WSA "http://www.w3.org/2005/08/addressing"
#define ONVIF_NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
#define ONVIF_NS_WSNT_WSDL "http://docs.oasis-open.org/wsn/bw-2"
#define ONVIF_NS_WSTOP "http://docs.oasis-open.org/wsn/t-1"
#define ONVIF_NS_TET "http://www.onvif.org/ver10/events/wsdl"
#define ONVIF_NS_TT "http://www.onvif.org/ver10/schema"
#define ONVIF_NS_TNS1 "http://www.onvif.org/ver10/topics"
#define ONVIF_NS_TER "http://www.onvif.org/ver10/error"
#define ONVIF_NS_WSRF_BF "http://docs.oasis-open.org/wsrf/bf-2"
#define ONVIF_NS_WSRF_R "http://docs.oasis-open.org/wsrf/r-2"

#define ONVIF_TOPIC_DIALECT_CONCRETE ONVIF_NS_WSTOP "/TopicExpression/Concrete"
