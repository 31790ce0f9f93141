// The PDF printing library: a PDF document printed page by page onto a
// printer device context (over poppler).
#pragma once
#include <windef.h>

typedef struct pdfDocument* PDFHandle;

// Loads the document; 0 on success, else a non-zero code (1 the file cannot
// be opened, 2 it is not a readable PDF, 3 it is encrypted) and *handle null.
int pdfLoadFileW(PDFHandle* handle, const wchar_t* path);
// The printer's name, for the library's records; printing goes to the DC.
void pdfPrintSetPrinter(PDFHandle handle, const wchar_t* printerName);
// The page range, 1-based and inclusive; by default every page. A first
// page past the end prints nothing.
void pdfPrintSetFirstPage(PDFHandle handle, int page);
void pdfPrintSetLastPage(PDFHandle handle, int page);
// Each page of the range as one page of the device context (StartPage,
// the page fitted to the printable area and centred, EndPage). The fit is
// made in points, so a page keeps its shape on a device whose x and y
// resolutions differ. 0 on success, else 1 for a bad handle, 2 when
// StartPage or EndPage failed
// (the DC's last error tells why), 3 when a page could not be drawn.
int pdfPrintToDC2(PDFHandle handle, HDC dc);
// Frees the document; a null handle is ignored.
void pdfFree(PDFHandle handle);
