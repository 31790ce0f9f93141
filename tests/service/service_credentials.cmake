# pam_unix calls crypt_r from libcrypt; under AddressSanitizer that library
# must be loaded at start, or the sanitizer's crypt_r has nothing to call.
target_link_libraries(${PB_TEST} PRIVATE -Wl,--no-as-needed crypt -Wl,--as-needed)
# Creates and deletes a local account.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
