# Prints botocore's RDS IAM token for the arguments, signed at a fixed UTC time.
# usage: rds_token_oracle.py host port user region access_key secret_key epoch [session_token]
import datetime
import sys
from unittest import mock

import botocore.auth
import botocore.session

host, port, user, region, akid, secret, epoch = sys.argv[1:8]
token = sys.argv[8] if len(sys.argv) > 8 else None
fixed = datetime.datetime.utcfromtimestamp(int(epoch))


class FixedClock(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed


session = botocore.session.get_session()
session.set_credentials(akid, secret, token)
client = session.create_client("rds", region_name=region)
with mock.patch.object(botocore.auth.datetime, "datetime", FixedClock):
    sys.stdout.write(client.generate_db_auth_token(host, int(port), user, Region=region))
