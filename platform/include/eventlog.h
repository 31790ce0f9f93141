// advapi32: the event log, over syslog.
//
// An event source sends each event to the local syslog socket (/dev/log, or
// $PB_SYSLOG_SOCKET) under the source's name with the process id, facility
// user: error events at LOG_ERR, warnings at LOG_WARNING, every other type
// at LOG_INFO. The text is the event's strings, joined by line feeds. Sending
// never blocks and never fails the call: without a syslog daemon the event
// is dropped.
#pragma once
#include <windef.h>
#include <winerror.h>
#include <securitybaseapi.h>

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Only the local computer: server must be NULL or empty
// (RPC_S_SERVER_UNAVAILABLE otherwise).
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR sourceName);
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW
