// File transfer through the service: TFTP packets carried as the bodies of
// SPCMP messages of type 7, one packet per request and one per answer.
//
// The packets are RFC 1350's with three differences: 16-bit fields
// (opcode, block number) are little-endian, a DATA packet holds up to 2048
// bytes, and the mode is always "octet".
//
// Every function returns a library status (0, or a VIDOZE_ERR_* code).
// Two threads of one program may transfer at the same time: each exchange
// works in buffers of its own call, and each file command takes its own
// transaction ID.
#pragma once

#include <stdio.h>

class KelClientConnection;

#define TFTP_OP_RRQ 1
#define TFTP_OP_WRQ 2
#define TFTP_OP_DATA 3
#define TFTP_OP_ACK 4
#define TFTP_OP_ERROR 5

#define TFTP_BLOCK_SIZE 2048u                      // data bytes of a full block
#define TFTP_HEADER_SIZE 4u                        // opcode and block number
#define TFTP_MAX_PACKET (TFTP_BLOCK_SIZE + 4u)     // 2052
#define TFTP_MAX_MESSAGE (TFTP_MAX_PACKET + 5u)    // 2057: the packet in an SPCMP message
#define TFTP_BUFFER_SIZE 4104u
#define TFTP_REPLY_TIMEOUT_MS 6000
#define TFTP_RESEND_QUEUE_SIZE 10
#define TFTP_MAX_BLOCKS 65535                      // block numbers are 16 bits on the wire

extern "C" {

// One exchange: sends `request` (one TFTP packet) and receives the card's
// TFTP packet into `reply`. *replyLength is the room in `reply` on entry and
// the reply's length on success. Up to retries + 1 attempts.
int tftpSpcmpSerialTransaction(KelClientConnection* connection, void* request,
                               unsigned requestLength, void* reply, unsigned* replyLength,
                               unsigned char transactionId, int retries);

// WRQ, answered by ACK of block 0.
int tftpWriteFileRequest(KelClientConnection* connection, char* remoteName,
                         unsigned char transactionId);

// RRQ, answered by DATA block 1, whose data goes to localFile; *byteCount
// is set to the number of bytes written.
int tftpReadFileRequest(KelClientConnection* connection, char* remoteName, FILE* localFile,
                        int* byteCount, unsigned char transactionId);

// DATA blocks from localFile until a short block is acknowledged or the file
// ends; adds the bytes sent to *byteCount.
int tftpWriteTransfer(KelClientConnection* connection, FILE* localFile, int* byteCount,
                      unsigned char transactionId);

// ACKs from block 1 on, writing each new block to localFile. On entry
// *byteCount holds the length of block 1; it grows by every block written.
int tftpReadTransfer(KelClientConnection* connection, FILE* localFile, int* byteCount,
                     unsigned char transactionId);

// The put and get operations of the serial transport.
int zovaSpcmpPutFile(int ntvType, char* localPath, char* remoteName);
int zovaSpcmpGetFile(int ntvType, char* localPath, char* remoteName);

}  // extern "C"
