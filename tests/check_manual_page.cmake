# The manual page's title line names the version the project defines.
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"pakrend ${VERSION}\"")
  message(FATAL_ERROR "pakrend.1 says '${title}', but the project's version is ${VERSION}")
endif()
