# Build settings: the fallbacks for DOMAIN, TOKEN and API_URL, and the IP-echo
# endpoint. Override any of them with -D when configuring.

set(DDNS_DEFAULT_DOMAIN "ddns.example.com" CACHE STRING
    "Domain updated when DOMAIN is unset or empty (a fully qualified host name)")
set(DDNS_DEFAULT_TOKEN "00000000000000000000000000000000" CACHE STRING
    "Token used when TOKEN is unset or empty (32 lowercase hexadecimal characters)")
set(DDNS_DEFAULT_API_URL "https://ddns.example.com/ddnsapi.php" CACHE STRING
    "Update API used when API_URL is unset or empty (https://HOST/ddnsapi.php)")
set(DDNS_IP_ECHO_URL "https://checkip.amazonaws.com/checkip" CACHE STRING
    "IP-echo endpoint that answers with the caller's public IPv4 address (https://HOST/checkip)")
set(DDNS_PASS_INTERVAL_SECONDS "60" CACHE STRING
    "Pause between passes; only test builds change it")

function(ddns_require value regex what)
  if(NOT "${${value}}" MATCHES "${regex}")
    message(FATAL_ERROR "${value} is \"${${value}}\", which is not ${what}")
  endif()
endfunction()

set(_label "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")
set(_host "(${_label}\\.)*${_label}")
ddns_require(DDNS_DEFAULT_DOMAIN "^${_label}(\\.${_label})+\\.?$"
             "a fully qualified host name")
string(LENGTH "${DDNS_DEFAULT_TOKEN}" _token_length)
# The token is a secret: the messages never show it.
if(NOT _token_length EQUAL 32 OR NOT DDNS_DEFAULT_TOKEN MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "DDNS_DEFAULT_TOKEN must be 32 lowercase hexadecimal characters")
endif()
ddns_require(DDNS_DEFAULT_API_URL "^https://${_host}(:[0-9]+)?/ddnsapi\\.php$"
             "an https URL whose path is /ddnsapi.php")
ddns_require(DDNS_IP_ECHO_URL "^https://${_host}(:[0-9]+)?/checkip$"
             "an https URL whose path is /checkip")
ddns_require(DDNS_PASS_INTERVAL_SECONDS "^[0-9]+$" "a whole number of seconds")

# Writes DIR/build_config.h from the settings above. A test copy of the program
# passes its own IP-echo URL and interval, and may pass a shorter bound on a
# request (seconds, 60 otherwise); shipped builds use the cache values.
function(ddns_write_config dir ip_echo_url interval)
  set(DDNS_IP_ECHO_URL "${ip_echo_url}")
  set(DDNS_PASS_INTERVAL_SECONDS "${interval}")
  set(DDNS_REQUEST_TIMEOUT_SECONDS 60)
  if(ARGC GREATER 3)
    set(DDNS_REQUEST_TIMEOUT_SECONDS "${ARGV3}")
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_config.h.in
                 ${dir}/build_config.h @ONLY)
endfunction()
