# Turns Debian's Mozilla CA set into a C++ source file holding the program's built-in roots.
# Run with -DCERT_DIR=<dir of *.crt> -DOUTPUT=<file.cpp>. Fails when the set is empty, so a
# build can never ship without roots.
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${CERT_DIR} (install ca-certificates)")
endif()
set(pem "")
foreach(cert ${certs})
  file(READ "${cert}" body)
  string(APPEND pem "${body}\n")
endforeach()
if(pem MATCHES "\\)ROOTS\"")
  message(FATAL_ERROR "certificate text clashes with the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${CERT_DIR} (${count} certificates). Do not edit.\n"
"#include \"tls.hpp\"\n\n"
"namespace dravenor::tls {\n\n"
"const TrustAnchors& builtin_roots() {\n"
"    static const TrustAnchors roots{R\"ROOTS(${pem})ROOTS\"};\n"
"    return roots;\n"
"}\n\n"
"}  // namespace dravenor::tls\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
