/* What the program and the PDF engine host (orvu-pdf-engine-host) say to each other over one
 * Unix stream socket, the host's descriptor 0. Both ends run on the same computer from the same
 * build, so the records go in native byte order. Every request gets exactly one reply; the host
 * opens with one reply of its own, which says whether the engine module could be bound.
 *
 * Thread safety: one socket is used by one thread at a time. */
#ifndef ORVU_PDF_HOST_PROTOCOL_H
#define ORVU_PDF_HOST_PROTOCOL_H

#include <stdint.h>

#define ORVU_PDF_HOST_FILE "orvu-pdf-engine-host"

/* Host arguments: module path (or bare file name), address-space limit in bytes, CPU seconds
 * per request, the program's process id. */

enum orvu_pdf_host_op {
  ORVU_PDF_OP_OPEN = 1,  /* payload: the path; reply a = document id, b = page count */
  ORVU_PDF_OP_CLOSE = 2, /* doc */
  ORVU_PDF_OP_SIZE = 3,  /* doc, index; reply a = width, b = height in points */
  ORVU_PDF_OP_TEXT = 4,  /* doc, index; reply payload: UTF-8 text */
  ORVU_PDF_OP_RENDER = 5 /* doc, index, width, height; reply payload: RGBA pixels */
};

typedef struct orvu_pdf_request {
  uint32_t op;
  uint32_t doc;
  int32_t index;
  int32_t width;
  int32_t height;
  uint32_t length; /* bytes of payload that follow */
} orvu_pdf_request;

typedef struct orvu_pdf_reply {
  int32_t status; /* 0 on success; else the payload is the engine's error text */
  uint32_t reserved;
  double a;
  double b;
  uint64_t length; /* bytes of payload that follow */
} orvu_pdf_reply;

/* Longest path a request may carry. */
#define ORVU_PDF_HOST_MAX_PATH 65536u

#endif
