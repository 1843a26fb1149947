"""The storage twin's checks of a PUT, one per provider, written from the
object-storage request formats: the SigV4 headers of "s3" re-signed with
botocore's signer, the "oss" header signature recomputed from its string to
sign, and the "azure" token and version headers.

Each check gets the storage configuration the twin handed out and the request
as received; it returns (verified, reason)."""
import base64
import hashlib
import hmac
import re
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

S3_SIGNED = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request,"
                     r"SignedHeaders=([^,]+),Signature=([0-9a-f]{64})$")


def verify_s3(cfg, host, path, query, headers):
    match = AUTH_RE.match(headers.get("Authorization", ""))
    if not match:
        return False, "authorization header shape"
    ak, day, region, signed, signature = match.groups()
    if ak != cfg["ak"] or region != cfg["region"] or signed != S3_SIGNED:
        return False, "credential or signed headers"
    amz_date = headers.get("x-amz-date", "")
    if amz_date[:8] != day or headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
        return False, "date or payload header"
    if headers.get("x-amz-security-token") != cfg["token"]:
        return False, "token"
    url = "https://%s%s" % (host, path) + ("?" + query if query else "")
    request = AWSRequest(method="PUT", url=url, headers={
        "Content-Type": headers.get("Content-Type", ""), "Host": host, "X-Amz-Date": amz_date,
        "X-Amz-Content-SHA256": "UNSIGNED-PAYLOAD", "X-Amz-Security-Token": cfg["token"]})
    request.context["timestamp"] = amz_date
    signer = S3SigV4Auth(Credentials(cfg["ak"], cfg["sk"], cfg["token"]), "s3", cfg["region"])
    if signer.signed_headers(signer.headers_to_sign(request)) != S3_SIGNED:
        return False, "botocore signs other headers"
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    return expected == signature, "botocore signature"


def verify_oss(cfg, host, path, query, headers):
    date = headers.get("Date", "")
    if not re.match(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                    r"\d{4} \d\d:\d\d:\d\d GMT$", date):
        return False, "date shape"
    if headers.get("x-oss-security-token") != cfg["token"]:
        return False, "token"
    # PUT, empty content MD5, content type, date, the token header, /bucket/object.
    resource = "/%s%s" % (cfg["bucket"], path) + ("?" + query if query else "")
    to_sign = "PUT\n\n%s\n%s\nx-oss-security-token:%s\n%s" % (headers.get("Content-Type", ""), date, cfg["token"],
                                                              resource)
    digest = hmac.new(cfg["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()
    expected = "OSS %s:%s" % (cfg["ak"], base64.b64encode(digest).decode())
    return headers.get("Authorization") == expected, "oss signature"


def verify_azure(cfg, host, path, query, headers):
    if headers.get("x-ms-blob-type") != "BlockBlob":
        return False, "blob type"
    token = cfg["token"].lstrip("?")
    if query != token:
        return False, "token query"
    sv = urllib.parse.parse_qs(token).get("sv")
    if sv:
        return headers.get("x-ms-version") == sv[0], "x-ms-version"
    return "x-ms-version" not in headers, "no x-ms-version without sv"


def verify(cfg, host, path, query, headers):
    checks = {"s3": verify_s3, "oss": verify_oss, "azure": verify_azure}
    check = checks.get(cfg.get("provider", ""))
    if check is None:
        return False, "unknown provider"
    return check(cfg, host, path, query, headers)


def storage_host(cfg):
    if cfg["provider"] == "azure":
        return cfg["ak"] + cfg["endpoint"]
    return "%s.%s" % (cfg["bucket"], cfg["endpoint"])


def verify_presigned(cfg, host, path, query, now):
    """A signed download address: "s3" re-signed with botocore's query signer,
    the OSS form recomputed; either refused once its 60 seconds have passed
    (now is the twin's clock). Returns (verified, reason)."""
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    one = {name: values[0] for name, values in params.items()}
    if host != storage_host(cfg):
        return False, "host"
    if cfg.get("provider") == "s3":
        import datetime

        from botocore.auth import S3SigV4QueryAuth
        amz_date = one.get("X-Amz-Date", "")
        try:
            start = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return False, "date shape"
        expires = int(one.get("X-Amz-Expires", "0"))
        if now > start.timestamp() + expires or now < start.timestamp() - 300:
            return False, "expired"
        if one.get("X-Amz-Security-Token") != cfg["token"]:
            return False, "token"
        if one.get("X-Amz-Credential") != "%s/%s/%s/s3/aws4_request" % (cfg["ak"], amz_date[:8], cfg["region"]):
            return False, "credential"
        unsigned = [(name, value) for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True)
                    if name != "X-Amz-Signature"]
        url = "https://%s%s?%s" % (host, path, urllib.parse.urlencode(unsigned, quote_via=urllib.parse.quote))
        request = AWSRequest(method="GET", url=url, headers={})
        request.context["timestamp"] = amz_date
        signer = S3SigV4QueryAuth(Credentials(cfg["ak"], cfg["sk"], cfg["token"]), "s3", cfg["region"],
                                  expires=expires)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        return expected == one.get("X-Amz-Signature"), "botocore query signature"
    if cfg.get("provider") == "oss":
        expires = int(one.get("Expires", "0"))
        if now > expires:
            return False, "expired"
        to_sign = "GET\n\n\n%d\n/%s%s?security-token=%s" % (expires, cfg["bucket"], path, cfg["token"])
        digest = hmac.new(cfg["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()
        ok = one.get("OSSAccessKeyId") == cfg["ak"] and one.get("Signature") == base64.b64encode(digest).decode()
        return ok, "oss query signature"
    return False, "provider"
