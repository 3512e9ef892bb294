#!/usr/bin/python3
# Cases from python3-phonenumbers for the dialling rules:
#   "CC code"                 every assigned country calling code
#   "NUM input expected"      an example number of a region whose trunk
#                             prefix is 0, dialled as +cc0... (input) and
#                             its E.164 form (expected)
import phonenumbers
from phonenumbers import PhoneNumberFormat, PhoneNumberType
from phonenumbers.phonemetadata import PhoneMetadata

for code in sorted(phonenumbers.COUNTRY_CODE_TO_REGION_CODE):
    print("CC %d" % code)

for region in sorted(phonenumbers.SUPPORTED_REGIONS):
    meta = PhoneMetadata.metadata_for_region(region)
    if meta is None or meta.national_prefix != "0":
        continue
    for kind in (PhoneNumberType.FIXED_LINE, PhoneNumberType.MOBILE):
        n = phonenumbers.example_number_for_type(region, kind)
        if n is None:
            continue
        national = "".join(ch for ch in phonenumbers.format_number(n, PhoneNumberFormat.NATIONAL) if ch.isdigit())
        e164 = phonenumbers.format_number(n, PhoneNumberFormat.E164)
        nsn = e164[len(str(n.country_code)) + 1:]
        # Only national forms that are the trunk zero and the number, or the
        # number itself (a zero of its own); mobile prefixes that the
        # national form adds (Argentina's 15) are no trunk zero.
        if not national.startswith("0") or (national[1:] != nsn and national != nsn):
            continue
        print("NUM +%d%s %s" % (n.country_code, national, e164))
