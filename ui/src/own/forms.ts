// Card form values, their conversion to the save inputs, and the checks the forms make.
import type { CompanyInput, CompanyView, ProfileInput, ProfileView } from './types';

export interface WorkerForm {
  headline: string; about: string; roles: string; skills: string; location: string; remote: boolean;
  salary: string; experience: string; education: string; employment: string; schedule: string;
  relocation: boolean; languages: string; extras: string;
}

export const emptyWorker = (): WorkerForm => ({
  headline: '', about: '', roles: '', skills: '', location: '', remote: true, salary: '', experience: '',
  education: '', employment: '', schedule: '', relocation: false, languages: '', extras: '',
});

export function workerFromView(v: ProfileView): WorkerForm {
  return {
    headline: v.headline, about: v.about, roles: v.roles, skills: v.skills, location: v.location, remote: v.remote,
    salary: v.salary, experience: v.experienceYears > 0 ? String(v.experienceYears) : '', education: v.education,
    employment: v.employment, schedule: v.schedule, relocation: v.relocation, languages: v.languages, extras: v.extras,
  };
}

// Digits only; an empty field is 0.
export function experienceYears(text: string): number {
  const d = text.replace(/[^0-9]/g, '');
  return d === '' ? 0 : Number(d);
}

export function workerInput(f: WorkerForm): ProfileInput {
  return {
    headline: f.headline, about: f.about, roles: f.roles, skills: f.skills, location: f.location, remote: f.remote,
    salary: f.salary, experienceYears: experienceYears(f.experience), education: f.education,
    employment: f.employment, schedule: f.schedule, relocation: f.relocation, languages: f.languages, extras: f.extras,
  };
}

export const emptyCompany = (): CompanyInput => ({
  name: '', legalName: '', industry: '', about: '', website: '', domain: '', inn: '', size: '', cities: '',
  workFormat: '', directions: '', benefits: '', salaryRange: '', remote: true,
});

export function companyFromView(v: CompanyView): CompanyInput {
  const { updatedAt: _, ...rest } = v;
  return rest;
}

const notBlank = (t: string) => t.trim() !== '';

export const workerFilledCount = (f: WorkerForm) =>
  [f.headline, f.about, f.skills, f.roles, f.location, f.salary].filter(notBlank).length;
export const companyFilledCount = (c: CompanyInput) =>
  [c.name, c.about, c.industry, c.directions, c.cities, c.salaryRange].filter(notBlank).length;

// Taxpayer number: 10 digits with one check digit, or 12 with two.
export function innValid(text: string): boolean {
  const t = text.trim();
  if (!/^[0-9]*$/.test(t)) return false;
  const d = [...t].map(Number);
  const check = (w: number[]) => (w.reduce((a, x, i) => a + x * d[i], 0) % 11) % 10;
  if (d.length === 10) return check([2, 4, 10, 3, 5, 9, 4, 6, 8]) === d[9];
  if (d.length === 12) {
    return check([7, 2, 4, 10, 3, 5, 9, 4, 6, 8]) === d[10] && check([3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8]) === d[11];
  }
  return false;
}

export const EDUCATION = ['', 'среднее', 'среднее специальное', 'высшее', 'магистратура', 'кандидат наук'];
export const EMPLOYMENT = ['полная', 'частичная', 'проектная', 'стажировка', 'совместительство'];
export const SCHEDULE = ['полный день', 'сменный', 'гибкий', 'вахта'];
export const COMPANY_SIZE = ['1-10', '11-50', '51-200', '201-1000', '1000+'];
export const WORK_FORMAT = ['офис', 'гибрид', 'удалённо', 'вахта'];

// What is wrong with a new keystore password, or null; `again` is the repeat field where the form has one.
export function newPasswordError(pw: string, again?: string): string | null {
  if (pw.length < 8) return 'Пароль должен быть не короче 8 символов';
  if (again !== undefined && pw !== again) return 'Пароли не совпадают';
  return null;
}
