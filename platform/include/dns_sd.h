// The DNS-SD client calls the service makes, over the Avahi daemon.
//
// The Avahi client library is loaded by name ("libavahi-client.so.3" and
// "libavahi-common.so.3"; PB_AVAHI_CLIENT_LIB and PB_AVAHI_COMMON_LIB
// replace the names) the first time a call needs it, and its functions are
// looked up then. Without the library, one of its functions or the daemon,
// a call that returns an error code returns kDNSServiceErr_ServiceNotRunning
// and the others do nothing.
//
// A registration is an Avahi entry group. The service type may carry
// sub-types after commas ("_ipp._tcp,_universal" publishes the sub-type
// "_universal._sub._ipp._tcp"). A name already taken is replaced by Avahi's
// alternative ("Name #2", ...), as a responder does when a registration
// allows renaming (flags 0). Registrations are published again when a
// restarted daemon answers. Reply callbacks are delivered only by
// processing the reference's results, which this program never does, so
// they are kept and never called. Every call may come from any thread; a
// reference is used by one thread at a time.
#pragma once
#include <cstdint>

#define DNSSD_API

typedef struct _DNSServiceRef_t* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_AlreadyRegistered = -65547,
  kDNSServiceErr_NameConflict = -65548,
  kDNSServiceErr_Invalid = -65549,
  kDNSServiceErr_Incompatible = -65551,
  kDNSServiceErr_BadInterfaceIndex = -65552,
  kDNSServiceErr_Refused = -65553,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_NoAuth = -65555,
  kDNSServiceErr_NoSuchKey = -65556,
  kDNSServiceErr_Transient = -65562,
  kDNSServiceErr_ServiceNotRunning = -65563,
};

enum { kDNSServiceInterfaceIndexAny = 0 };

typedef void(DNSSD_API* DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                  DNSServiceErrorType errorCode,
                                                  const char* name, const char* regtype,
                                                  const char* domain, void* context);

// Succeeds when a client connection to the daemon can be made; the
// reference holds that connection until it is released.
DNSServiceErrorType DNSSD_API DNSServiceCreateConnection(DNSServiceRef* sdRef);

// flags must be 0; interfaceIndex 0 is every interface; name null or empty
// is the computer's host name; domain null, empty or "local." is the
// default domain; host null is this computer; port in network byte order;
// txtRecord is the record's wire form (txtLen bytes). 0 means the service
// was handed to the daemon and stays published until *sdRef is released.
DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack,
                                                 void* context);

// Withdraws the registration (or closes the connection) and frees the
// reference; null does nothing.
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef);

// A TXT record under construction: length-prefixed "key=value" strings.
// Keep it where it was created; copy only its bytes.
typedef struct {
  unsigned char* data_;
  uint16_t capacity_;
  uint16_t length_;
  unsigned char ownsData_;
} TXTRecordRef;

// buffer (bufferLen bytes) is optional caller storage; the record moves to
// memory of its own when it no longer fits.
void DNSSD_API TXTRecordCreate(TXTRecordRef* txtRecord, uint16_t bufferLen, void* buffer);
void DNSSD_API TXTRecordDeallocate(TXTRecordRef* txtRecord);
// Adds key=value, replacing a key already there (keys compare without case)
// at the end. A null value adds the key alone, a zero size "key=". The key
// is printable ASCII without "=", and key, "=" and value fit in 255 bytes;
// otherwise kDNSServiceErr_Invalid and the record is unchanged.
DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef* txtRecord, const char* key,
                                                uint8_t valueSize, const void* value);
uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef* txtRecord);
const void* DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef* txtRecord);
