# The pieces of module_utils/kelctl.py that decide what kelctl is asked and
# how its answer is read. The calls of kelctl itself run against the
# simulator's cards in the integration playbooks.
import pytest

SECRET = 'pa ss-word'


@pytest.mark.parametrize('params, expected', [
    (dict(transport='tcp', card='10.0.0.5', user='admin', password=SECRET, timeout=60),
     ['--json', '-T', 'tcp', '-H', '10.0.0.5', '-U', 'admin', '--timeout', '60']),
    (dict(transport='https', card='card1:8443', user='op', password_file='/pw', timeout=5),
     ['--json', '-T', 'https', '-H', 'card1:8443', '-U', 'op', '-f', '/pw', '--timeout', '5']),
    # Left out, kelctl's configuration decides.
    (dict(card='card1', transport=None, user=None, timeout=None), ['--json', '-H', 'card1']),
])
def test_connection_args_never_carry_the_password(kelctl_utils, params, expected):
    args = kelctl_utils.connection_args(params)
    assert args == expected
    assert not any(SECRET in a for a in args)


@pytest.mark.parametrize('params, expected', [
    (dict(password=SECRET, validate_certs=True),
     {'KELCTL_PASSWORD': SECRET, 'VIDOZE_TLS_INSECURE': '0'}),
    # An empty password is still the one given, not "none given".
    (dict(password='', validate_certs=True), {'KELCTL_PASSWORD': '', 'VIDOZE_TLS_INSECURE': '0'}),
    (dict(password=None, validate_certs=False, known_cards='/k'),
     {'VIDOZE_TLS_INSECURE': '1', 'VIDOZE_KNOWN_CARDS': '/k'}),
    # The check stays on whatever the controller's environment says.
    (dict(), {'VIDOZE_TLS_INSECURE': '0'}),
])
def test_connection_environment(kelctl_utils, params, expected):
    assert kelctl_utils.connection_environment(params) == expected


@pytest.mark.parametrize('stdout, expected', [
    ('{"card": "c", "exit": 0, "answer": "x"}\n', {'card': 'c', 'exit': 0, 'answer': 'x'}),
    # trust shows the certificate as text before its object.
    ('Certificate of c:443\n  subject: {CN}\n{"exit": 1, "status": 520}\n',
     {'exit': 1, 'status': 520}),
    # A line that starts like an object but is not one is passed over.
    ('{"exit": 0}\n{not json\n', {'exit': 0}),
    ('', None),
    ('["a list"]\n', None),
])
def test_parse_result(kelctl_utils, stdout, expected):
    assert kelctl_utils.parse_result(stdout) == expected


def test_failure_carries_kelctls_state_status_and_text(kelctl_utils):
    result = {'card': 'c', 'status': 527, 'status_hex': '0x20f', 'exit': 1,
              'status_text': 'Authentication failed', 'state': 'login-refused', 'answer': ''}
    fields = kelctl_utils.failure('kelctl getoid 17 2 on c', result,
                                  'kelctl: error 0x20f: Authentication failed\n')
    assert {k: fields[k] for k in ('state', 'status', 'status_hex', 'status_text', 'exit')} == {
        'state': 'login-refused', 'status': 527, 'status_hex': '0x20f',
        'status_text': 'Authentication failed', 'exit': 1}
    assert fields['msg'].startswith('kelctl getoid 17 2 on c failed: login-refused, 0x20f, ')
    assert 'kelctl: error 0x20f' in fields['msg']


@pytest.mark.parametrize('result, stderr, wanted', [
    # A usage error: nothing was sent, kelctl's message says why.
    ({'exit': 64, 'message': 'no password: set KELCTL_PASSWORD'}, '',
     'what: no password: set KELCTL_PASSWORD'),
    # kelctl that died or is not kelctl: its standard error is all there is.
    (None, 'Segmentation fault\n', 'what: kelctl printed no result (exit status 139): Segmentation fault'),
])
def test_failure_without_a_card_answer(kelctl_utils, result, stderr, wanted):
    fields = kelctl_utils.failure('what', result, stderr, 139)
    assert fields['msg'] == wanted
    assert 'state' not in fields


@pytest.mark.parametrize('result, ok', [
    ({'exit': 0}, True), ({'exit': 2, 'status': 33}, False), ({'exit': 64}, False),
    ({}, False), (None, False),
])
def test_succeeded(kelctl_utils, result, ok):
    assert kelctl_utils.succeeded(result) is ok


def test_wanted_values_keep_order_merge_repeats_and_store_text(kelctl_utils):
    wanted, error = kelctl_utils.wanted_values([
        dict(group=17, object=2, index=None, value='web01'),
        dict(group=16, object=7, index=0, value=1),
        dict(group=17, object=2, index=0, value='web01'),
        dict(group=17, object=4, index=3, value=None),
    ])
    assert error is None
    assert wanted == [((17, 2, 0), 'web01'), ((16, 7, 0), '1'), ((17, 4, 3), '')]


def test_wanted_values_refuse_one_object_with_two_values(kelctl_utils):
    wanted, error = kelctl_utils.wanted_values([
        dict(group=17, object=2, index=0, value='a'),
        dict(group=17, object=2, index=0, value='b'),
    ])
    assert wanted is None
    assert error == 'object 17:2:0 is given twice with different values'


def test_object_diff_lists_each_object_in_order(kelctl_utils):
    keys = [(17, 2, 0), (16, 7, 1)]
    diff = kelctl_utils.object_diff(keys, {keys[0]: '', keys[1]: '1'},
                                    {keys[0]: 'web01', keys[1]: '1'})
    assert diff['before'] == '17:2:0 = \n16:7:1 = 1\n'
    assert diff['after'] == '17:2:0 = web01\n16:7:1 = 1\n'

