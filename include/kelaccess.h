/*
 * kelaccess: talk to the controller through the running kelsvc service.
 *
 * Connect, then one Write (a complete SPCMP request) and one Read (the
 * controller's response, or a negative status from the service) per
 * exchange, then Close. The service drops a connection that stays idle for
 * 10 seconds, so open one per exchange.
 *
 * Results: KelClientConnect 0 when connected, -1 failure, -2 time-out;
 * KelClientRead the number of response bytes, or a negative status (-10: a
 * controller reset is in progress; -2: time-out; -1: failure), 0 for a
 * protocol error; KelClientWrite the request length when it went out whole;
 * KelClientClose 0, or -1 when the connection was not open. Every function
 * returns -3 for a NULL connection.
 *
 * Usable from C and C++.
 */
#ifndef KELACCESS_H
#define KELACCESS_H

#ifndef VIDOZE_API
#if defined(__GNUC__)
#define VIDOZE_API __attribute__((visibility("default")))
#else
#define VIDOZE_API
#endif
#endif

#ifdef __cplusplus
class KelClientConnection;
extern "C" {
#else
typedef struct KelClientConnection KelClientConnection;
#endif

/* The status the service answers with while the controller resets. */
#define KELACCESS_RESET_IN_PROGRESS (-10)

/* timeout in milliseconds: 0 tries once, a positive value retries once a
 * second until it runs out, a negative value retries until the service
 * answers. *connection is set even when connecting fails; free it with
 * KelClientClose. */
VIDOZE_API int KelClientConnect(KelClientConnection** connection, int timeout);
VIDOZE_API int KelClientRead(KelClientConnection* connection, char* buffer, unsigned length,
                             int timeout);
VIDOZE_API int KelClientWrite(KelClientConnection* connection, char* buffer, unsigned length);
VIDOZE_API int KelClientClose(KelClientConnection* connection);

#ifdef __cplusplus
}
#endif

#endif /* KELACCESS_H */
