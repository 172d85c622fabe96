#!/usr/bin/env python3
"""Signs requests with botocore for the signing tests.

Reads a JSON list of cases on stdin and writes, for each, the canonical
request and the signature botocore computes (and the URL for presigned
cases). Nothing is sent anywhere.
"""
import hashlib
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(case):
    credentials = Credentials(case["access_key"], case["secret_key"], case.get("token"))
    path = "/" + percent_encode(case["bucket"], safe="") if case["bucket"] else ""
    if case.get("key") is not None:
        path += "/" + percent_encode(case["key"], safe="/~")
    url = case["scheme"] + "://" + case["host"] + (path or "/")
    body = case.get("body", "").encode("utf-8")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case.get("headers", {})),
                         params=dict(case.get("query", [])), data=body)
    request.context["timestamp"] = case["timestamp"]
    presign = case.get("expires") is not None
    if presign:
        signer = S3SigV4QueryAuth(credentials, "s3", case["region"], expires=case["expires"])
    else:
        signer = S3SigV4Auth(credentials, "s3", case["region"])
    signer._modify_request_before_signing(request)
    if not presign:
        payload = case.get("payload_hash") or hashlib.sha256(body).hexdigest()
        request.headers.replace_header("X-Amz-Content-SHA256", payload)
    canonical = signer.canonical_request(request)
    signature = signer.signature(signer.string_to_sign(request, canonical), request)
    out = {"canonical_request": canonical, "signature": signature, "path": path or "/"}
    if presign:
        signer._inject_signature_to_request(request, signature)
        out["url"] = request.url
    return out


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(case) for case in cases], sys.stdout)


if __name__ == "__main__":
    main()
