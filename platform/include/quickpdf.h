// The image rendering library, a module loaded at run time by its file name
// (quickpdfModuleName beside the program). Every call but the first takes
// the instance id that QuickPDFCreateLibrary gave. One instance holds one
// document of one page at a time and is not to be used by two threads at
// once; instances are independent of each other.
#pragma once
#include <windef.h>

#define QUICKPDF_MODULE_NAME L"QuickPDFDLL0812.so"

extern "C" {
typedef int (*QuickPDFCreateLibraryFn)();
typedef int (*QuickPDFReleaseLibraryFn)(int id);
// A new empty document with one page; non-zero on success.
typedef int (*QuickPDFNewDocumentFn)(int id);
// A JPEG or PNG file (told by its contents) becomes the selected image;
// non-zero on success, 0 for a file that is missing, not an image or
// damaged (a truncated JPEG too). options is not used. A JPEG is shown as
// its EXIF orientation says; CMYK and YCCK JPEGs are taken, and 16-bit PNGs
// without gAMA or sRGB are taken as sRGB.
typedef int (*QuickPDFAddImageFromFileFn)(int id, const wchar_t* path, int options);
// Pixels of the selected image as shown (a JPEG turned by its EXIF
// orientation has width and height swapped).
typedef int (*QuickPDFImageWidthFn)(int id);
typedef int (*QuickPDFImageHeightFn)(int id);
// The page size in points; non-zero on success.
typedef int (*QuickPDFSetPageDimensionsFn)(int id, double width, double height);
// Draws the selected image onto the page: left and top in points from the
// page's bottom left corner (top is the image's upper edge); non-zero on
// success.
typedef int (*QuickPDFDrawImageFn)(int id, double left, double top, double width, double height);
typedef double (*QuickPDFPageWidthFn)(int id);
typedef int (*QuickPDFPageCountFn)(int id);
// The page drawn at dpi onto the device context's page in progress, from
// the printable area's corner; non-zero on success. dpi is device pixels per
// inch of the page across; down, an inch takes LOGPIXELSY/LOGPIXELSX as many,
// so the page keeps its shape. The images go to the device context's cairo
// page at their own size and cairo scales them; no raster of the page is
// made.
typedef int (*QuickPDFRenderPageToDCFn)(int id, int dpi, int page, HDC dc);

// Beside the calls above, for a caller with a cairo context of its own:
// page `page` (1) in points, from its top left corner, onto cr; non-zero on
// success.
typedef struct _cairo cairo_t;
typedef int (*pbQuickPDFPaintPageFn)(int id, int page, cairo_t* cr);
}
