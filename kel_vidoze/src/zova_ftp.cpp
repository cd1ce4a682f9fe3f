// File transfer with the card through the service: TFTP packets inside SPCMP
// messages of type 7 (see zova_ftp.h for the packet variant).
//
// Two threads of one program may run transfers at once. Each exchange builds
// its message and receives its reply in buffers taken for that call, instead
// of a pair shared by the whole process, and each file command reserves its
// transaction ID atomically; no lock is held anywhere here.

#include "zova_ftp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "card_file_error.h"
#include "kel_client_connection.h"
#include "os_common_svc.h"
#include "service_connect.h"
#include "spcmp.h"
#include "vidoze.h"
#include "zova_os.h"
#include "local_file.h"

namespace {

const unsigned kSpcmpOverhead = SPCMP_MIN_MESSAGE;  // header and checksum around the body
const unsigned kDrainBufferSize = 4096;
const int kConnectWaitMs = 1000;
const int kBlockSize = (int)TFTP_BLOCK_SIZE;

// 16-bit fields of this TFTP variant are little-endian.
void PutU16(unsigned char* p, unsigned value) {
  p[0] = (unsigned char)(value & 0xFF);
  p[1] = (unsigned char)((value >> 8) & 0xFF);
}

unsigned GetU16(const unsigned char* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

// Opcode and block number of a packet, or 0/0 for one too short to have them.
unsigned Opcode(const unsigned char* packet, unsigned length) {
  return length >= TFTP_HEADER_SIZE ? GetU16(packet) : 0;
}

unsigned BlockNumber(const unsigned char* packet, unsigned length) {
  return length >= TFTP_HEADER_SIZE ? GetU16(packet + 2) : 0;
}

// One attempt of an exchange: 0 with the reply message in `response` and its
// length in *received, or the status of this attempt.
int ExchangeOnce(KelClientConnection* connection, unsigned char* message, unsigned messageLength,
                 unsigned char* response, unsigned char transactionId, int* received) {
  int rc = connection->Write((char*)message, messageLength);
  if (rc != (int)messageLength) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to write to ZOVA, rc = %d\n", rc);
    return VIDOZE_ERR_WRITE;
  }
  memset(response, 0, TFTP_MAX_MESSAGE);
  rc = connection->Read((char*)response, TFTP_MAX_MESSAGE, TFTP_REPLY_TIMEOUT_MS);
  if (rc <= 0) {
    if (rc == OSC_TIMEOUT) return VIDOZE_ERR_TIMEOUT;
    // Also a status reply (-10 while the card resets) and a reply too long for the room.
    TRACE_ERROR(VIDOZE_FTP, "Unable to read from ZOVA, rc = %d\n", rc);
    return VIDOZE_ERR_READ;
  }
  if (response[SPCMP_OFFSET_MSGID] != transactionId) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid message ID, got %d, expected %d\n",
                response[SPCMP_OFFSET_MSGID], transactionId);
    return VIDOZE_ERR_INVALID_MESSAGE_ID;
  }
  if (SpcmpGetType(response) != SPCMP_TYPE_TFTP) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid message type, got 0x%02x, expected 0x%02x\n",
                SpcmpGetType(response), SPCMP_TYPE_TFTP);
    return VIDOZE_ERR_INVALID_MESSAGE_TYPE;
  }
  if (rc <= (int)kSpcmpOverhead) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid response message received from ZOVA\n");
    return VIDOZE_ERR_INVALID_RESPONSE;
  }
  *received = rc;
  return 0;
}

// WRQ or RRQ for remoteName, answered into reply (TFTP_MAX_PACKET bytes).
int SendFileRequest(KelClientConnection* connection, unsigned opcode, const char* remoteName,
                    unsigned char transactionId, unsigned char* reply, unsigned* replyLength) {
  static const char kMode[] = "octet";
  unsigned char packet[TFTP_MAX_PACKET] = {};
  size_t nameLength = strlen(remoteName);
  // opcode, name, NUL, mode, NUL; an over-long name is never copied, the
  // exchange refuses its length before looking at the packet.
  size_t length = 2 + nameLength + 1 + sizeof(kMode);
  if (length <= TFTP_MAX_PACKET) {
    PutU16(packet, opcode);
    memcpy(packet + 2, remoteName, nameLength);
    memcpy(packet + 2 + nameLength + 1, kMode, sizeof(kMode));
  } else {
    length = TFTP_MAX_PACKET + 1;
  }
  memset(reply, 0, TFTP_MAX_PACKET);
  *replyLength = TFTP_MAX_PACKET;
  return tftpSpcmpSerialTransaction(connection, packet, (unsigned)length, reply, replyLength,
                                    transactionId, 3);
}

// Writes the data of a DATA packet to the local file.
int WriteBlockData(FILE* localFile, unsigned char* data, int length) {
  if (zovaOsWriteFile(localFile, (char*)data, length) < length) {
    TRACE_ERROR(VIDOZE_FTP, "Write local file failure\n");
    return VIDOZE_ERR_TFTP_LOCAL_WRITE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Write transfer

struct ResendEntry {
  int block;
  int length;
  unsigned char data[TFTP_BLOCK_SIZE];
};

struct WriteTransfer {
  KelClientConnection* connection;
  FILE* file;
  unsigned char transactionId;
  ResendEntry* queue;  // the last TFTP_RESEND_QUEUE_SIZE blocks read, in rotation
  int queuePos;
  int readBlockIndex;  // blocks read from the file so far
  int nextBlock;       // block to send next
};

// Reads block nextBlock from the file into `data` and keeps it in the queue.
// *length 0 means the file is done.
int ReadNewBlock(WriteTransfer& t, unsigned char* data, int* length) {
  int n = zovaOsReadFile(t.file, (char*)data, TFTP_BLOCK_SIZE);
  if (n < 0 || (unsigned)n > TFTP_BLOCK_SIZE) {
    TRACE_ERROR(VIDOZE_FTP, "Read local file failure\n");
    return VIDOZE_ERR_TFTP_LOCAL_READ;
  }
  *length = n;
  if (n == 0) return 0;
  if (t.nextBlock > TFTP_MAX_BLOCKS) {
    // Block numbers would wrap on the wire and name an earlier block.
    TRACE_ERROR(VIDOZE_FTP, "File too large to transfer, more than %d blocks\n", TFTP_MAX_BLOCKS);
    return VIDOZE_ERR_TFTP_WRITE;
  }
  t.readBlockIndex++;
  ResendEntry& entry = t.queue[t.queuePos];
  entry.block = t.nextBlock;
  entry.length = n;
  memcpy(entry.data, data, n);
  t.queuePos = (t.queuePos + 1) % TFTP_RESEND_QUEUE_SIZE;
  if (t.readBlockIndex != t.nextBlock) {
    TRACE_ERROR(VIDOZE_FTP,
      "readBlockIndex and nextBlock are out of sync! readBlockIndex = %d, nextBlock = %d\n",
      t.readBlockIndex, t.nextBlock);
    return VIDOZE_ERR_TFTP_WRITE;  // a transfer that stopped early never reports success
  }
  return 0;
}

// Copies block nextBlock, read before, from the queue into `data`.
int ReadQueuedBlock(WriteTransfer& t, unsigned char* data, int* length) {
  for (int i = 0; i < TFTP_RESEND_QUEUE_SIZE; ++i) {
    if (t.queue[i].block == t.nextBlock) {
      *length = t.queue[i].length;
      memcpy(data, t.queue[i].data, t.queue[i].length);
      return 0;
    }
  }
  TRACE_ERROR(VIDOZE_FTP, "Failed to find block to send in resend queue, block = %d\n",
              t.nextBlock);
  return VIDOZE_ERR_TFTP_WRITE;  // a transfer that stopped early never reports success
}

// After a resent block has been acknowledged, one more answer is read and
// thrown away: a card that got the block twice may answer it twice, and that
// stale ACK must not be taken for the answer to the next block. A card that
// answers once costs the full wait here.
int DrainExtraReply(KelClientConnection* connection) {
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[kDrainBufferSize]);
  if (!scratch) {
    TRACE_ERROR(VIDOZE_FTP, "Failed to allocate memory!\n");
    return VIDOZE_ERR_TFTP_WRITE;  // a transfer that stopped early never reports success
  }
  connection->Read(scratch.get(), kDrainBufferSize, TFTP_REPLY_TIMEOUT_MS);
  return 0;
}

// Sends block nextBlock and acts on the card's answer. *done is set when
// the transfer has ended with success.
int SendNextBlock(WriteTransfer& t, int* byteCount, bool* done) {
  unsigned char packet[TFTP_MAX_PACKET] = {};
  unsigned char reply[TFTP_MAX_PACKET] = {};
  bool resend = t.readBlockIndex >= t.nextBlock;
  int length = 0;
  int rc = resend ? ReadQueuedBlock(t, packet + TFTP_HEADER_SIZE, &length)
                  : ReadNewBlock(t, packet + TFTP_HEADER_SIZE, &length);
  if (rc != 0) return rc;
  if (length == 0) {
    // The file is done: a length that is a multiple of the block size ends
    // without an empty block, an empty file right after the request.
    *done = true;
    return 0;
  }
  PutU16(packet, TFTP_OP_DATA);
  PutU16(packet + 2, (unsigned)t.nextBlock);
  unsigned replyLength = TFTP_MAX_PACKET;
  rc = tftpSpcmpSerialTransaction(t.connection, packet, TFTP_HEADER_SIZE + length, reply,
                                  &replyLength, t.transactionId, 3);
  if (rc != 0) return rc;
  int acked = (int)BlockNumber(reply, replyLength);
  if (Opcode(reply, replyLength) != TFTP_OP_ACK) {
    TRACE_ERROR(VIDOZE_FTP, "TFTP write block error, opcode = %d, rspNumber = %d\n",
                Opcode(reply, replyLength), acked);
    return VIDOZE_ERR_TFTP_WRITE;
  }
  if (acked < t.nextBlock) {
    // The card lost blocks after `acked`: send them again from the queue.
    if (t.nextBlock - acked >= TFTP_RESEND_QUEUE_SIZE) {
      TRACE_ERROR(VIDOZE_FTP,
                  "TFTP write acknowledgement too far behind, block = %d, expected %d\n", acked,
                  t.nextBlock);
      return VIDOZE_ERR_TFTP_WRITE;
    }
    t.nextBlock = acked + 1;
    return 0;
  }
  *byteCount += length;
  t.nextBlock++;
  if (length < kBlockSize) {
    *done = true;
    return 0;
  }
  return resend ? DrainExtraReply(t.connection) : 0;
}

// ---------------------------------------------------------------------------
// Read transfer

struct ReadTransfer {
  KelClientConnection* connection;
  FILE* file;
  unsigned char transactionId;
  int ackBlock;    // block to acknowledge
  int lastLength;  // length of the last block received
  int retries;
  int duplicates;  // copies of the last block received again, in a row
};

// Sends ACK of ackBlock; on return `reply` holds the answer (cleared when
// the answer timed out). Any status but 0 and a time-out ends the transfer.
int SendAck(ReadTransfer& t, unsigned char* reply, unsigned* replyLength) {
  unsigned char ack[TFTP_HEADER_SIZE];
  PutU16(ack, TFTP_OP_ACK);
  PutU16(ack + 2, (unsigned)t.ackBlock);
  memset(reply, 0, TFTP_MAX_PACKET);
  *replyLength = TFTP_MAX_PACKET;
  int rc = tftpSpcmpSerialTransaction(t.connection, ack, sizeof(ack), reply, replyLength,
                                      t.transactionId, t.retries);
  if (rc == VIDOZE_ERR_TIMEOUT) {
    *replyLength = 0;
    return 0;
  }
  return rc;
}

// The answer to the ACK of the last block. Anything but DATA ends the
// transfer; a copy of the last block is acknowledged again.
int AfterLastBlock(ReadTransfer& t, const unsigned char* reply, unsigned replyLength,
                   bool* done) {
  if (Opcode(reply, replyLength) != TFTP_OP_DATA) {
    *done = true;
    return 0;
  }
  int block = (int)BlockNumber(reply, replyLength);
  if (block != t.ackBlock) {
    TRACE_ERROR(VIDOZE_FTP, "Received unexpected data block [%d], expected [%d]\n", block,
                t.ackBlock);
    return VIDOZE_ERR_TFTP_READ;
  }
  // A card that keeps repeating the last block would hold us here for ever;
  // the file is whole, so the transfer ends with success after as many copies
  // as the middle of a transfer tolerates.
  if (++t.duplicates >= 3) *done = true;
  return 0;
}

// The answer to an ACK while more data is expected.
int AfterBlock(ReadTransfer& t, unsigned char* reply, unsigned replyLength, int* byteCount) {
  if (Opcode(reply, replyLength) != TFTP_OP_DATA) {
    TRACE_ERROR(VIDOZE_FTP, "TFTP read block error\n");
    return VIDOZE_ERR_TFTP_READ;
  }
  int block = (int)BlockNumber(reply, replyLength);
  if (block == t.ackBlock) {
    // Our ACK got lost: acknowledge again, but not for ever.
    return ++t.duplicates >= 3 ? VIDOZE_ERR_TFTP_READ : 0;
  }
  if (block != t.ackBlock + 1) {
    TRACE_ERROR(VIDOZE_FTP, "TFTP read block error\n");
    return VIDOZE_ERR_TFTP_READ;
  }
  int length = (int)(replyLength - TFTP_HEADER_SIZE);
  int rc = WriteBlockData(t.file, reply + TFTP_HEADER_SIZE, length);
  if (rc != 0) return rc;
  *byteCount += length;
  t.ackBlock = block;
  t.lastLength = length;
  t.duplicates = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// File commands

// Each command reserves its ID when it starts: one command after another
// sees the IDs count up by one (wrapping after 255), and two commands of
// different threads never share one.
std::atomic<unsigned char> putTransactionId(0);
std::atomic<unsigned char> getTransactionId(0);

int PutFile(char* localPath, char* remoteName, unsigned char transactionId) {
  if (localPath == NULL || remoteName == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  FILE* file = zovaOsCheckLocalSource(localPath) == 0 ? zovaOsOpenFile(localPath, (char*)"rb") : NULL;
  if (file == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "zovaPutFile: open() returned error, errno = %d\n\n", errno);
    return VIDOZE_ERR_FILE_OPEN;
  }
  KelClientConnection connection;
  int status = 0;
  if (ConnectToService(&connection, kConnectWaitMs) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to connect to ZOVA\n");
    status = VIDOZE_ERR_CONNECT;
  } else if (tftpWriteFileRequest(&connection, remoteName, transactionId) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to initiate write transfer\n");
    status = VIDOZE_ERR_TFTP_WRITE_REQUEST;
  } else {
    int count = 0;
    status = tftpWriteTransfer(&connection, file, &count, transactionId);
    if (status != 0) TRACE_ERROR(VIDOZE_FTP, "Unable to complete write transfer\n");
  }
  connection.Close();
  zovaOsCloseFile(file);
  return status;
}

// Runs the read request and transfer into an open file.
int FetchInto(FILE* file, char* remoteName, unsigned char transactionId) {
  KelClientConnection connection;
  int status = 0;
  int count = 0;
  if (ConnectToService(&connection, kConnectWaitMs) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to connect to ZOVA\n");
    status = VIDOZE_ERR_CONNECT;
  } else if ((status = tftpReadFileRequest(&connection, remoteName, file, &count,
                                           transactionId)) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to initiate read transfer\n");
  } else if ((status = tftpReadTransfer(&connection, file, &count, transactionId)) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Unable to complete read transfer\n");
  }
  connection.Close();
  return status;
}

// The file is written as the local target's rules say (local_file.h): a
// failed get leaves an earlier file of that name as it was.
int GetFile(char* localPath, char* remoteName, unsigned char transactionId) {
  if (localPath == NULL || remoteName == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  ZovaLocalTarget target;
  FILE* file = zovaOsOpenLocalTargetFile(localPath, &target);
  if (file == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "ntvGetFile: open() returned errno = %d\n\n", errno);
    zovaOsAbandonLocalTarget(&target);
    return VIDOZE_ERR_FILE_OPEN;
  }
  int status = FetchInto(file, remoteName, transactionId);
  // Buffered data reaches the disk only here; a failure now is a lost tail.
  if (zovaOsCloseFile(file) != 0 && status == 0) {
    TRACE_ERROR(VIDOZE_FTP, "Write local file failure\n");
    status = VIDOZE_ERR_TFTP_LOCAL_WRITE;
  }
  if (status != 0) {
    zovaOsAbandonLocalTarget(&target);
  } else if ((status = zovaOsCommitLocalTarget(&target)) != 0) {
    TRACE_ERROR(VIDOZE_FTP, "Write local file failure\n");
  }
  return status;
}

}  // namespace

extern "C" {

int tftpSpcmpSerialTransaction(KelClientConnection* connection, void* request,
                               unsigned requestLength, void* reply, unsigned* replyLength,
                               unsigned char transactionId, int retries) {
  if (connection == NULL || request == NULL || reply == NULL || replyLength == NULL ||
      requestLength == 0) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  if (requestLength > TFTP_MAX_PACKET) {
    TRACE_ERROR(VIDOZE_FTP, "TFTP buffer length [%d] too large, max = %d bytes\n",
                (int)requestLength, (int)TFTP_MAX_PACKET);
    return VIDOZE_ERR_UNKNOWN;
  }
  std::unique_ptr<unsigned char[]> tftpWriteBuffer(new (std::nothrow)
                                                       unsigned char[TFTP_BUFFER_SIZE]);
  std::unique_ptr<unsigned char[]> tftpWriteRespBuffer(new (std::nothrow)
                                                           unsigned char[TFTP_BUFFER_SIZE]);
  if (!tftpWriteBuffer || !tftpWriteRespBuffer) {
    TRACE_ERROR(VIDOZE_FTP, "Failed to allocate memory!\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  unsigned messageLength = (unsigned)SpcmpBuild(tftpWriteBuffer.get(), TFTP_BUFFER_SIZE,
                                                SPCMP_TYPE_TFTP, 0, transactionId, request,
                                                requestLength);
  // Each attempt sends the same message again; the last attempt's status counts.
  int status = VIDOZE_ERR_UNKNOWN;
  int received = 0;
  for (int left = retries; left >= 0; --left) {
    status = ExchangeOnce(connection, tftpWriteBuffer.get(), messageLength,
                          tftpWriteRespBuffer.get(), transactionId, &received);
    if (status == 0) break;
  }
  if (status != 0) return status;
  // The relay has checked the reply's checksum and length already.
  unsigned packetLength = (unsigned)received - kSpcmpOverhead;
  if (packetLength > *replyLength) {
    TRACE_ERROR(VIDOZE_FTP, "User buffer too small [%d]\n", (int)*replyLength);
    return VIDOZE_ERR_BUFFER_TOO_SMALL;
  }
  memcpy(reply, tftpWriteRespBuffer.get() + SPCMP_OFFSET_BODY, packetLength);
  *replyLength = packetLength;
  unsigned char* packet = (unsigned char*)reply;
  if (Opcode(packet, packetLength) == TFTP_OP_ERROR) {
    zovaNoteCardFileError(BlockNumber(packet, packetLength), (const char*)packet + TFTP_HEADER_SIZE,
                          packetLength - TFTP_HEADER_SIZE);
  }
  return 0;
}

int tftpWriteFileRequest(KelClientConnection* connection, char* remoteName,
                         unsigned char transactionId) {
  if (connection == NULL || remoteName == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  unsigned char reply[TFTP_MAX_PACKET];
  unsigned replyLength = 0;
  int rc = SendFileRequest(connection, TFTP_OP_WRQ, remoteName, transactionId, reply,
                           &replyLength);
  if (rc != 0) return rc;
  if (Opcode(reply, replyLength) == TFTP_OP_ACK && BlockNumber(reply, replyLength) == 0) return 0;
  TRACE_ERROR(VIDOZE_FTP, "TFTP write file request error\n");
  return VIDOZE_ERR_TFTP_WRITE;
}

int tftpReadFileRequest(KelClientConnection* connection, char* remoteName, FILE* localFile,
                        int* byteCount, unsigned char transactionId) {
  if (connection == NULL || remoteName == NULL || localFile == NULL || byteCount == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  *byteCount = 0;
  unsigned char reply[TFTP_MAX_PACKET];
  unsigned replyLength = 0;
  int rc = SendFileRequest(connection, TFTP_OP_RRQ, remoteName, transactionId, reply,
                           &replyLength);
  if (rc != 0) return rc;
  if (Opcode(reply, replyLength) != TFTP_OP_DATA || BlockNumber(reply, replyLength) != 1) {
    TRACE_ERROR(VIDOZE_FTP, "TFTP read file request error\n");
    return VIDOZE_ERR_TFTP_READ;
  }
  int length = (int)(replyLength - TFTP_HEADER_SIZE);
  rc = WriteBlockData(localFile, reply + TFTP_HEADER_SIZE, length);
  if (rc != 0) return rc;
  *byteCount += length;
  return 0;
}

int tftpWriteTransfer(KelClientConnection* connection, FILE* localFile, int* byteCount,
                      unsigned char transactionId) {
  if (connection == NULL || localFile == NULL || byteCount == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  std::unique_ptr<ResendEntry[]> queue(new (std::nothrow) ResendEntry[TFTP_RESEND_QUEUE_SIZE]());
  if (!queue) {
    TRACE_ERROR(VIDOZE_FTP, "Failed to allocate resend queue!\n");
    return VIDOZE_ERR_TFTP_WRITE;
  }
  WriteTransfer t = {connection, localFile, transactionId, queue.get(), 0, 0, 1};
  bool done = false;
  while (!done) {
    int rc = SendNextBlock(t, byteCount, &done);
    if (rc != 0) return rc;
  }
  return 0;
}

int tftpReadTransfer(KelClientConnection* connection, FILE* localFile, int* byteCount,
                     unsigned char transactionId) {
  if (connection == NULL || localFile == NULL || byteCount == NULL) {
    TRACE_ERROR(VIDOZE_FTP, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  ReadTransfer t = {connection, localFile, transactionId, 1, *byteCount, 3, 0};
  bool done = false;
  while (!done) {
    // The ACK of the last block goes out once: the card owes no answer to it.
    if (t.lastLength < kBlockSize) t.retries = 0;
    unsigned char reply[TFTP_MAX_PACKET];
    unsigned replyLength = 0;
    int rc = SendAck(t, reply, &replyLength);
    if (rc == 0) {
      rc = t.lastLength < kBlockSize
               ? AfterLastBlock(t, reply, replyLength, &done)
               : AfterBlock(t, reply, replyLength, byteCount);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int zovaSpcmpPutFile(int ntvType, char* localPath, char* remoteName) {
  (void)ntvType;  // this transport does not use it
  return PutFile(localPath, remoteName, putTransactionId.fetch_add(1));
}

int zovaSpcmpGetFile(int ntvType, char* localPath, char* remoteName) {
  (void)ntvType;  // this transport does not use it
  return GetFile(localPath, remoteName, getTransactionId.fetch_add(1));
}

}  // extern "C"
