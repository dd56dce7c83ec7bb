// Adds the tests' throwaway CA to the current user's "Root" store of the wine
// prefix the Windows tests run in. Usage: trust_test_ca CA.pem
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(file)),
                  std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                       CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                       nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr ||
      !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                        size, CERT_STORE_ADD_ALWAYS, nullptr)) {
    std::fprintf(stderr, "cannot add the CA: %lu\n", GetLastError());
    return 1;
  }
  CertCloseStore(store, 0);
  return 0;
}
