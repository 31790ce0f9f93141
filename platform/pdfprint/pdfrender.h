// What the PDF renderer module gives the PDF printing library.
#pragma once
#include <cairo.h>

// The module's file, beside the program.
#define PB_PDF_RENDERER_MODULE_NAME "PressbridgePDF.so"

extern "C" {
// 0 and the document, or 1 (cannot be opened), 2 (not a readable PDF),
// 3 (encrypted).
typedef int (*pbPdfOpenFn)(const char* path, void** document);
typedef int (*pbPdfPageCountFn)(void* document);
// Draws page `index` (0-based) fitted and centred in the area onto `cr`
// (the area in cr's units, which are square: points for the library);
// 1 when the page cannot be had.
typedef int (*pbPdfRenderPageFn)(void* document, int index, cairo_t* cr, double areaWidth, double areaHeight);
typedef void (*pbPdfCloseFn)(void* document);

int pbPdfOpen(const char* path, void** document);
int pbPdfPageCount(void* document);
int pbPdfRenderPage(void* document, int index, cairo_t* cr, double areaWidth, double areaHeight);
void pbPdfClose(void* document);
}
