# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)
"""What the modules share: the connection options, one call of kelctl
--json, and the failure a module reports when kelctl's call failed."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json

# The options of the doc fragment kelsvc.kel.connection.
CONNECTION_ARGUMENT_SPEC = dict(
    card=dict(type='str'),
    transport=dict(type='str', choices=['serial', 'tcp', 'https']),
    user=dict(type='str'),
    password=dict(type='str', no_log=True),
    password_file=dict(type='path', no_log=False),
    timeout=dict(type='int', default=60),
    validate_certs=dict(type='bool', default=True),
    known_cards=dict(type='path'),
    kelctl_path=dict(type='path'),
)
CONNECTION_MUTUALLY_EXCLUSIVE = [('password', 'password_file')]
CONNECTION_REQUIRED_IF = [('transport', 'tcp', ['card']), ('transport', 'https', ['card'])]

# The fields of kelctl's JSON object that every failed task carries.
FAILURE_FIELDS = ('state', 'status', 'status_hex', 'status_text')

# kelctl takes a word after the command that looks like one of its options
# as that option, and an object's value may start with "-": "--" goes before
# the command's words. Not for run, all of whose words are the card's, so
# that "--" would be one of them.
OPTIONS_END_NOT_NEEDED = ('run',)


def object_options(value=False):
    """The suboptions naming one object, and its wanted value when asked for."""
    options = dict(group=dict(type='int', required=True),
                   object=dict(type='int', required=True),
                   index=dict(type='int', default=0))
    if value:
        options['value'] = dict(type='str', required=True)
    return options


def argument_spec(**options):
    """The connection's options with a module's own."""
    spec = dict(CONNECTION_ARGUMENT_SPEC)
    spec.update(options)
    return spec


def connection_args(params):
    """kelctl's options for the connection. The password is not among them:
    a command line is visible to every user of the controller."""
    args = ['--json']
    for option, name in (('-T', 'transport'), ('-H', 'card'), ('-U', 'user'),
                         ('-f', 'password_file')):
        if params.get(name):
            args += [option, params[name]]
    if params.get('timeout'):
        args += ['--timeout', str(params['timeout'])]
    return args


def connection_environment(params):
    """The variables that carry the password and the certificate settings."""
    env = {}
    if params.get('password') is not None:
        env['KELCTL_PASSWORD'] = params['password']
    # Set either way: an insecure setting in the controller's own
    # environment must not turn the check off behind validate_certs=true.
    env['VIDOZE_TLS_INSECURE'] = '0' if params.get('validate_certs', True) else '1'
    if params.get('known_cards'):
        env['VIDOZE_KNOWN_CARDS'] = params['known_cards']
    return env


def parse_result(stdout):
    """kelctl's JSON object for one card: the last line that is one (a
    command may print text lines before it)."""
    for line in reversed(stdout.splitlines()):
        line = line.strip()
        if not line.startswith('{'):
            continue
        try:
            result = json.loads(line)
        except ValueError:
            continue
        if isinstance(result, dict):
            return result
    return None


def succeeded(result):
    return result is not None and result.get('exit') == 0


def failure(what, result, stderr, rc=None):
    """The fail_json arguments for a failed call: kelctl's own state, status
    and text, and its error lines, which say more than the code does."""
    detail = stderr.strip()
    fields = dict(stderr=detail)
    if result is None:
        fields['msg'] = '%s: kelctl printed no result (exit status %s)%s' % (
            what, rc, ': ' + detail if detail else '')
        return fields
    for name in FAILURE_FIELDS:
        if name in result:
            fields[name] = result[name]
    fields['exit'] = result.get('exit')
    if 'message' in result:  # a usage error: nothing was sent
        fields['msg'] = '%s: %s' % (what, result['message'])
        return fields
    reason = [result.get('state'), result.get('status_hex'), result.get('status_text')]
    fields['msg'] = '%s failed: %s' % (what, ', '.join(str(r) for r in reason if r))
    if detail:
        fields['msg'] += ' (' + detail.replace('\n', '; ') + ')'
    return fields


class Kelctl(object):
    """kelctl for one card, with the task's connection options."""

    def __init__(self, module, params=None):
        self.module = module
        params = module.params if params is None else params
        path = params.get('kelctl_path') or module.get_bin_path('kelctl', required=True)
        self.base = [path] + connection_args(params)
        self.env = connection_environment(params)
        self.card = params.get('card') or 'local'
        if not params.get('validate_certs', True) and params.get('transport') != 'tcp':
            module.warn('validate_certs=false: the certificate of %s is not checked, and the '
                        'password goes to whoever answers there' % self.card)

    def args(self, command, words):
        end = [] if command in OPTIONS_END_NOT_NEEDED else ['--']
        return self.base + [command] + end + [str(w) for w in words]

    def run(self, command, *words, **env):
        """One call; returns (result, stderr, exit status). result is None
        when kelctl printed no JSON object."""
        environment = dict(self.env)
        environment.update(env)
        rc, out, err = self.module.run_command(self.args(command, words),
                                               environ_update=environment)
        return parse_result(out), err, rc

    def fail(self, command, words, result, err, rc):
        what = 'kelctl %s on %s' % (' '.join([command] + [str(w) for w in words]), self.card)
        self.module.fail_json(**failure(what, result, err, rc))

    def call(self, command, *words, **env):
        """One call that must succeed, else the task fails with kelctl's reasons."""
        result, err, rc = self.run(command, *words, **env)
        if not succeeded(result):
            self.fail(command, words, result, err, rc)
        return result


# Objects: a card's settings, each named by group, object and index.

def object_key(item):
    return (int(item['group']), int(item['object']), int(item.get('index') or 0))


def object_name(key):
    return '%d:%d:%d' % key


def object_words(key):
    """getoid's and setoid's words for one object."""
    group, obj, index = key
    return [group, obj, '-i', index]


def wanted_values(objects):
    """The objects in the task's order, each once, with its wanted value as
    the card stores it (text). Returns (list of (key, value), error)."""
    wanted = []
    seen = {}
    for item in objects:
        key = object_key(item)
        value = '' if item.get('value') is None else str(item['value'])
        if key in seen:
            if seen[key] != value:
                return None, 'object %s is given twice with different values' % object_name(key)
            continue
        seen[key] = value
        wanted.append((key, value))
    return wanted, None


def object_diff(keys, before, after):
    """Ansible's diff of the objects: one NAME = VALUE line each."""
    def text(values):
        return ''.join('%s = %s\n' % (object_name(k), values[k]) for k in keys)
    return dict(before=text(before), after=text(after),
                before_header='card objects before', after_header='card objects after')
