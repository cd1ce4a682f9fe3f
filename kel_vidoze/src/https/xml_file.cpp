// Transport 2's file transfer: TFTP packets (little-endian fields, blocks of
// up to 2048 bytes) posted one per request to /cgi/tftp_process, each body
// followed by its checksum byte; the card's answer is the next packet.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "card_file_error.h"
#include "os_common_svc.h"
#include "xmlTcp.h"
#include "zova_ftp.h"
#include "zova_os.h"
#include "local_file.h"

namespace {

// Every request goes to this one path; what the card does is chosen by the packet's opcode.
const char kPath[] = "/cgi/tftp_process";
const unsigned kArea = TFTP_MAX_PACKET + 1;  // 2053: a packet and its checksum
// Upload answers are acknowledgements, so a packet's room is enough. Download answers are data
// packets followed by their checksum byte, so they get the full kArea.
const int kUploadAnswerRoom = TFTP_MAX_PACKET;
const int kDownloadAnswerRoom = kArea;
const int kMaxResends = 3;     // of one block the card keeps refusing
const int kMaxRepeats = 3;     // of one data block, acknowledged again
// The smallest answer ChecksumOk accepts: the two 2-byte fields plus the checksum byte. A data
// answer of exactly this size carries no data and ends a download.
const unsigned kMinAnswer = 5;

// Reads the 16-bit little-endian field at byte offset 2*index: bytes 0x03 0x00 at index 0 give 3.
unsigned Field(const unsigned char* p, int index) {
  return (unsigned)p[2 * index] | (unsigned)p[2 * index + 1] << 8;
}

// Bits above 16 are dropped, so 0x12345 is written as 0x45 0x23; this is what makes block numbers
// wrap at 65536.
void PutField(unsigned char* p, int index, unsigned value) {
  p[2 * index] = (unsigned char)(value & 0xFF);
  p[2 * index + 1] = (unsigned char)(value >> 8);
}

// Posts packet (length bytes) with its checksum byte; the answer's bytes go
// to answer, their count to *answerLength.
int Post(unsigned char* packet, unsigned length, unsigned char* answer, int room, int* answerLength) {
  // The checksum goes in the byte after the packet, so every packet area needs length + 1 bytes.
  // *answerLength goes in as the room and comes back as the answer's length.
  packet[length] = (unsigned char)OSCommonGetChecksum(packet, length);
  *answerLength = room;
  return xmlTcpSendMessage(0, "POST", kPath, szLocalSid, (char*)packet, (int)length + 1,
                           (char*)answer, answerLength);
}

// RRQ or WRQ: opcode, name, NUL, "octet", NUL. 0 when the name does not fit.
unsigned BuildRequest(unsigned char* packet, unsigned opcode, const char* name) {
  // For a name of n bytes: opcode at 0-1, name at 2, its NUL at 2+n, then "octet" and its NUL at
  // 3+n to 8+n, so the length is n+9 (a 5-byte name gives 14). The packet and its checksum byte,
  // n+10 bytes, must fit in kArea - 1.
  size_t nameLength = strlen(name);
  if (nameLength + 10 > kArea - 1) {
    return 0;
  }
  PutField(packet, 0, opcode);
  memcpy(packet + 2, name, nameLength + 1);
  memcpy(packet + 3 + nameLength, "octet", 6);
  return (unsigned)nameLength + 9;
}

// The last byte must equal the checksum of every byte before it. Answers shorter than kMinAnswer
// fail without being summed.
bool ChecksumOk(const unsigned char* answer, int length) {
  return length >= (int)kMinAnswer &&
         (unsigned char)OSCommonGetChecksum((unsigned char*)answer, (unsigned)length - 1) ==
             answer[length - 1];
}

// The text of an answer from offset 4, for log lines: always terminated.
const char* TextOf(unsigned char* answer, int length) {
  // Overwrites the last byte, the checksum, with the terminator, so it belongs after the checksum
  // test. With 4 bytes or fewer the text is empty.
  answer[length > 4 ? length - 1 : 4] = '\0';
  return (const char*)answer + 4;
}

// Up to three zeroed areas of kArea + 1 bytes; count must not exceed 3. ok turns false if any
// allocation fails, and the destructor frees every slot, unused ones being null.
struct Buffers {
  explicit Buffers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      p[i] = (unsigned char*)calloc(kArea + 1, 1);
      ok = ok && p[i] != nullptr;
    }
  }
  ~Buffers() {
    for (unsigned char* b : p) free(b);
  }
  unsigned char* p[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
};

int SendBlocks(FILE* file, unsigned char* packet, unsigned char* answer) {
  unsigned block = 1;
  int resends = 0;
  int dataLength = 0;
  bool resend = false;
  for (;;) {
    // The file is read only for a new block. A resend posts the packet as it stands, and Post
    // writes its checksum byte again.
    if (!resend) {
      dataLength = zovaOsReadFile(file, (char*)packet + 4, (int)TFTP_BLOCK_SIZE);
      if (dataLength < 0 || (unsigned)dataLength > TFTP_BLOCK_SIZE) {
        TRACE_ERROR(XML, "Read local file failure\n");
        return VIDOZE_ERR_TFTP_LOCAL_READ;
      }
      PutField(packet, 0, TFTP_OP_DATA);
      PutField(packet, 1, block);
    }
    int answerLength = 0;
    int status = Post(packet, 4 + (unsigned)dataLength, answer, kUploadAnswerRoom, &answerLength);
    if (status != 0) {
      return status;
    }
    if (answerLength < 4 || Field(answer, 0) != TFTP_OP_ACK) {
      TRACE_ERROR(XML, "TFTP write block error, opcode = %d, rspNumber = %d\n",
                  (int)Field(answer, 0), (int)Field(answer, 1));
      return VIDOZE_ERR_TFTP_WRITE;
    }
    // An ACK with the previous block's number means the card refused the block, and the fourth
    // refusal in a row fails. Any other ACK number is taken as this block's acknowledgement.
    if (Field(answer, 1) == ((block - 1) & 0xFFFF)) {
      // The card did not take the block: the same bytes again, a few times.
      if (++resends > kMaxResends) {
        TRACE_ERROR(XML, "TFTP write block error, opcode = %d, rspNumber = %d\n",
                    (int)Field(answer, 0), (int)Field(answer, 1));
        return VIDOZE_ERR_TFTP_WRITE;
      }
      resend = true;
      continue;
    }
    // A short block, even an empty one, is the last. With 2048-byte blocks a 4096-byte file goes
    // as two full blocks and an empty third.
    if ((unsigned)dataLength < TFTP_BLOCK_SIZE) {
      return 0;
    }
    // Block numbers wrap from 65535 to 0; the refusal test masks block - 1 the same way, so block
    // 0 is compared with 65535.
    block = (block + 1) & 0xFFFF;
    resend = false;
    resends = 0;
  }
}

int Upload(FILE* file, char* remoteName, unsigned char* request, unsigned char* packet) {
  unsigned char* answer = request;  // the request is not needed once posted
  unsigned length = BuildRequest(request, TFTP_OP_WRQ, remoteName);
  if (length == 0) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  int answerLength = 0;
  int status = Post(request, length, answer, kUploadAnswerRoom, &answerLength);
  if (status != 0) {
    return status;
  }
  // The card takes the write request by acknowledging block 0.
  if (answerLength < 4 || Field(answer, 0) != TFTP_OP_ACK || Field(answer, 1) != 0) {
    TRACE_ERROR(XML, "TFTP write file request error\n");
    return VIDOZE_ERR_TFTP_WRITE;
  }
  // answer is still the request area. The data packets have their own area, so a resend still has
  // its bytes.
  return SendBlocks(file, packet, answer);
}

bool WriteData(FILE* file, unsigned char* answer, int answerLength) {
  // Data sits between the 4-byte header and the trailing checksum byte: a 2053-byte answer holds
  // 2048 data bytes. The callers have passed ChecksumOk, so answerLength is at least 5.
  int dataLength = answerLength - 5;
  if (zovaOsWriteFile(file, (char*)answer + 4, dataLength) != dataLength) {
    TRACE_ERROR(XML, "Write local file failure\n");
    return false;
  }
  return true;
}

// After block 1: acknowledges each block and writes the next, until the end.
int ReceiveBlocks(FILE* file, unsigned char* ack, unsigned char* answer, int lastLength) {
  // block is the number last written, and each post acknowledges it. lastLength is that block's
  // data count.
  unsigned block = 1;
  int repeats = 0;
  for (;;) {
    PutField(ack, 0, TFTP_OP_ACK);
    PutField(ack, 1, block);
    int answerLength = 0;
    int status = Post(ack, 4, answer, kDownloadAnswerRoom, &answerLength);
    if (status != 0) {
      return status;
    }
    if (!ChecksumOk(answer, answerLength)) {
      return VIDOZE_ERR_TFTP_READ;
    }
    unsigned op = Field(answer, 0);
    unsigned number = Field(answer, 1);
    // After a short block nothing new may follow. A data block with another number fails, and an
    // answer whose opcode is 0 and whose second field equals TFTP_OP_ERROR ends the transfer as
    // done. A repeat of the short block falls through to the repeat count.
    if ((unsigned)lastLength < TFTP_BLOCK_SIZE) {
      if (op == TFTP_OP_DATA && number != block) {
        TRACE_ERROR(XML, "Received unexpected data block [%d], expected [%d]\n", (int)number,
                    (int)block);
        return VIDOZE_ERR_TFTP_READ;
      }
      if (op == 0 && number == TFTP_OP_ERROR) {
        return 0;
      }
    }
    // A nonzero error number is noted with the card's text and fails. Error 0 with the
    // end-of-transfer text ends the download as done; any other error 0 is refused below as a
    // non-data answer.
    if (op == TFTP_OP_ERROR) {
      if (number != 0) {
        const char* text = TextOf(answer, answerLength);
        zovaNoteCardFileError(number, text, strlen(text));
        return VIDOZE_ERR_TFTP_READ;
      }
      if (strstr(TextOf(answer, answerLength), "ACK End of transfer") != nullptr) {
        return 0;
      }
    }
    if (op != TFTP_OP_DATA) {
      TRACE_ERROR(XML, "TFTP read block error, opcode = %d, number = %d, data = %s\n", (int)op,
                  (int)number, TextOf(answer, answerLength));
      return VIDOZE_ERR_TFTP_READ;
    }
    // The card sent the block already written again. It is acknowledged once more and not written,
    // and the fourth repeat in a row fails.
    if (number == block) {
      if (++repeats > kMaxRepeats) {
        return VIDOZE_ERR_TFTP_READ;
      }
      continue;
    }
    if (number != ((block + 1) & 0xFFFF)) {
      TRACE_ERROR(XML, "TFTP read block error\n");
      return VIDOZE_ERR_TFTP_READ;
    }
    // An empty next block ends the download; it is not acknowledged.
    if (answerLength == (int)kMinAnswer) {
      return 0;
    }
    if (!WriteData(file, answer, answerLength)) {
      return VIDOZE_ERR_TFTP_LOCAL_WRITE;
    }
    lastLength = answerLength - 5;
    block = number;
    repeats = 0;
  }
}

int Download(FILE* file, char* remoteName, Buffers& b) {
  unsigned char* request = b.p[0];
  unsigned char* ack = b.p[1];
  unsigned char* answer = b.p[2];
  unsigned length = BuildRequest(request, TFTP_OP_RRQ, remoteName);
  if (length == 0) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  int answerLength = 0;
  int status = Post(request, length, answer, kDownloadAnswerRoom, &answerLength);
  if (status != 0) {
    return status;
  }
  if (!ChecksumOk(answer, answerLength)) {
    return VIDOZE_ERR_TFTP_READ;
  }
  if (Field(answer, 0) != TFTP_OP_DATA || Field(answer, 1) != 1) {
    TRACE_ERROR(XML, "TFTP read file request error: opcode = %d, number = %d, %s\n",
                (int)Field(answer, 0), (int)Field(answer, 1), TextOf(answer, answerLength));
    return VIDOZE_ERR_TFTP_READ;
  }
  if (!WriteData(file, answer, answerLength)) {
    return VIDOZE_ERR_TFTP_LOCAL_WRITE;
  }
  // Block 1 is written before ReceiveBlocks acknowledges it. A short block 1 still waits for the
  // card's end marker.
  return ReceiveBlocks(file, ack, answer, answerLength - 5);
}

}  // namespace

extern "C" {

int xmlTcpPutFile(int, char* localPath, char* remoteName) {
  if (localPath == nullptr || remoteName == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  Buffers b(2);
  if (!b.ok) {
    TRACE_ERROR(XML, "Failed to allocate memory!\n");
    return VIDOZE_ERR_FTP_PUT;
  }
  // A source that fails the check is reported as the same open error.
  FILE* file =
      zovaOsCheckLocalSource(localPath) == 0 ? zovaOsOpenFile(localPath, (char*)"rb") : nullptr;
  if (file == nullptr) {
    TRACE_ERROR(XML, "zovaPutFile: open() returned error, errno = %d\n\n", errno);
    return VIDOZE_ERR_FILE_OPEN;
  }
  int status = Upload(file, remoteName, b.p[0], b.p[1]);
  zovaOsCloseFile(file);
  return status;
}

// The file is written as the local target's rules say (local_file.h): a
// failed fetch leaves an earlier file of that name as it was.
int xmlTcpGetFile(int, char* localPath, char* remoteName) {
  if (localPath == nullptr || remoteName == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  ZovaLocalTarget target;
  FILE* file = zovaOsOpenLocalTargetFile(localPath, &target);
  if (file == nullptr) {
    TRACE_ERROR(XML, "ntvGetFile: open() returned errno = %d\n\n", errno);
    zovaOsAbandonLocalTarget(&target);
    return VIDOZE_ERR_FILE_OPEN;
  }
  // The target is opened before the areas are allocated, so an allocation failure still closes and
  // abandons it.
  Buffers b(3);
  int status = 0;
  if (!b.ok) {
    TRACE_ERROR(XML, "Failed to allocate memory\n");
    status = VIDOZE_ERR_FTP_GET;
  } else {
    status = Download(file, remoteName, b);
  }
  // A failed close turns a finished download into a local write error; an earlier error is kept as
  // it is.
  if (zovaOsCloseFile(file) != 0 && status == 0) {
    TRACE_ERROR(XML, "Write local file failure\n");
    status = VIDOZE_ERR_TFTP_LOCAL_WRITE;
  }
  // The target is committed only after a finished download and a good close. A commit failure
  // becomes the returned status.
  if (status != 0) {
    zovaOsAbandonLocalTarget(&target);
  } else if ((status = zovaOsCommitLocalTarget(&target)) != 0) {
    TRACE_ERROR(XML, "Write local file failure\n");
  }
  return status;
}

}  // extern "C"
