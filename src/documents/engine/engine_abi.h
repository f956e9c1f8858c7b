/* The C interface of the PDF engine module (liborvu_pdf_engine.so), which the engine host
 * (engine_host.cpp) loads at run time from beside the program. Both sides include this header;
 * the module exports exactly these functions. Errors are written, NUL-terminated, into the
 * caller's buffer.
 *
 * Thread safety: none. A host process uses the module from one thread, from init on. */
#ifndef ORVU_PDF_ENGINE_ABI_H
#define ORVU_PDF_ENGINE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVU_PDF_ENGINE_FILE "liborvu_pdf_engine.so"
#define ORVU_PDF_ENGINE_ABI_VERSION 1

typedef struct orvu_pdf_doc orvu_pdf_doc;
typedef void (*orvu_pdf_text_sink)(void* ctx, const char* utf8, size_t len);

int orvu_pdf_abi_version(void);
/* 0 on success. */
int orvu_pdf_init(char* err, size_t err_len);
void orvu_pdf_destroy(void);

/* No password. NULL on failure (damaged, encrypted, not a PDF). */
orvu_pdf_doc* orvu_pdf_open(const char* path, char* err, size_t err_len);
void orvu_pdf_close(orvu_pdf_doc* doc);
int orvu_pdf_page_count(orvu_pdf_doc* doc);
/* The page as shown (its rotation applied), in points. 0 on success. */
int orvu_pdf_page_size(orvu_pdf_doc* doc, int index, double* width, double* height, char* err,
                       size_t err_len);
/* The page's text in reading order, UTF-8, handed to sink once. 0 on success. */
int orvu_pdf_page_text(orvu_pdf_doc* doc, int index, orvu_pdf_text_sink sink, void* ctx, char* err,
                       size_t err_len);
/* Renders the whole page scaled to exactly width x height pixels on opaque white, annotations
 * and form fields drawn, into rgba (width * height * 4 bytes, R, G, B, A). 0 on success. */
int orvu_pdf_render(orvu_pdf_doc* doc, int index, int width, int height, unsigned char* rgba,
                    char* err, size_t err_len);

#ifdef __cplusplus
}
#endif

#endif
